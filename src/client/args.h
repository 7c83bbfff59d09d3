/*
 * The command line of corvcli, its console prompts and its three start modes: writing an initial
 * client.json (-i), saving a device in the device list (-s), or connecting.
 */
#ifndef CORVALINTH_ARGS_H
#define CORVALINTH_ARGS_H

#include "config.h"
#include "sys/log.h"
#include "xstd.h"

/* Offered as the default of the "Signaling URL" prompt. */
/* The log levels of -v, -vv, -vvv and -vvvv; the first is also the level before any option. */
#define CORVALINTH_LOG_LEVELS_V1 (XLOG_NONE | XLOG_WARN | XLOG_ERROR | XLOG_FATAL)
#define CORVALINTH_LOG_LEVELS_V2 (CORVALINTH_LOG_LEVELS_V1 | XLOG_NOTE)
#define CORVALINTH_LOG_LEVELS_V3 (CORVALINTH_LOG_LEVELS_V2 | XLOG_INFO)
#define CORVALINTH_LOG_LEVELS_V4 (CORVALINTH_LOG_LEVELS_V3 | XLOG_DEBUG)

#define CORVALINTH_DEFAULT_SIGNALING_URL "wss://localhost/websock"
#define CORVALINTH_DEFAULT_DEVICES_PATH ".config/corvalinth/devices"

/* The defaults of a run: zeroed record, empty verifier record, log settings of the client with
 * screen logging on, and the default paths. */
void Corvalinth_InitConfig(corvalinth_cfg_t *pCfg);

/* sCfgPath and sDeviceList under APPDATA, else XDG_CONFIG_HOME, else the home directory's
 * ".config", else the working directory. */
void Corvalinth_SetDefaultConfigPath(corvalinth_cfg_t *pCfg);

/* The client's log directory: $XDG_STATE_HOME/corvalinth, else ~/.local/state/corvalinth (the
 * user's own per-machine data, as the service's log directory is the machine's); kept as it is
 * when neither is known. */
void Corvalinth_SetDefaultLogPath(corvalinth_cfg_t *pCfg);

/* 1: connect with the filled record; 2: -h asked for the usage (no file was read); 0: a start mode
 * has ended, successfully or with the reason recorded as the run's ending (ending.h); -1: a wrong
 * option, print the usage. */
XSTATUS Corvalinth_ParseArgs(corvalinth_cfg_t *pCfg, int nArgc, char *pArgv[]);

/* The version line (the project's version, given by the build), then the usage text: on standard
 * output when bAsked (-h), else on standard error. */
void Corvalinth_DisplayUsage(const char *pName, xbool_t bAsked);
/* The project's version, as the build gave it. */
const char *Corvalinth_GetClientVersion(void);

/* "label [default]: " until an answer exists (bRequired) or once; the current buffer content wins
 * over pDefault as the shown default. False at end of input. */
xbool_t Corvalinth_PromptString(const char *pLabel, char *pOutput, size_t nSize, const char *pDefault,
                                xbool_t bRequired);

/* "label [y|n]: "; Enter keeps the value; y, Y, 1 / n, N, 0 set it; anything else gives false. */
xbool_t Corvalinth_PromptBool(const char *pLabel, xbool_t *pValue);

/* "label [current]: " (just "label: " for 0); Enter keeps the value; 0 at end of input or when no
 * number can be read. */
int Corvalinth_PromptU16(const char *pLabel, uint16_t *pValue);
int Corvalinth_PromptU32(const char *pLabel, uint32_t *pValue);

#endif /* CORVALINTH_ARGS_H */

/*
 * Builds the record that the rest of the client runs on. Corvalinth_ParseArgs drives everything:
 * it fills in defaults, loads the configuration file, lays the options over it, then branches to
 * writing a configuration, saving a device or getting ready to connect. The prompt helpers fill
 * what is still empty, and all of them read through Corvalinth_ReadAnswer, whose source depends on
 * the file-wide flag g_bAnswerAtTerminal. The start modes return 0 whether they worked or not; the
 * outcome travels through the Corvalinth_End_ calls, so a new exit path has to record its ending
 * before it returns.
 */
#include "args.h"

#include "check.h"
#include "client.h"
#include "common.h"
#include "data/map.h"
#include "data/str.h"
#include "devices.h"
#include "ending.h"
#include "sys/cli.h"
#include "sys/conio.h"
#include "sys/log.h"
#include "sys/xfs.h"
#include "tell.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Bounds only the text that is shown. A default longer than this still reaches the record whole,
// because Corvalinth_PromptString stores it from its own copy and not from the prompt.
#define CORVALINTH_PROMPT_SIZE 256
/* The project's version, given by the build. */
#ifndef CORVALINTH_VERSION
#error "CORVALINTH_VERSION must be defined by the build"
#endif
// A letter followed by a colon takes a value, as in "-v 3"; f, s, i and h take none. Both scans in
// Corvalinth_ParseArgs use this one string, so that they split the arguments the same way.
#define CORVALINTH_OPTIONS "n:d:c:p:l:v:w:f1:s1:ih"

// Each entry is printed with a line end of its own, so an entry that already ends in one leaves a
// blank line after its section.
static const char *g_pUsage[] = {
    "Options are:",
    "  -n <name>            # Device name for device ID",
    "  -w <url>             # WebSocket signaling URL",
    "  -d <id>              # ID of the device to reach",
    "  -c <path>            # Config JSON path",
    "  -p <path>            # Device list file path",
    "  -l <path>            # Log directory path",
    "  -v <level>           # Verbose level (0-5)",
    "  -f                   # Force overwrite device in list",
    "  -s                   # Save device in the list file",
    "  -i                   # Init config and exit",
    "  -h                   # Version and usage\n",
    "Exit status:",
    "  0                    # the session ended normally, or -h, -i or -s did their job",
    "  1                    # bad option, signalling URL or configuration",
    "  2                    # the relay could not be reached, refused the session or was lost",
    "  3                    # authentication failed",
    "  4                    # standard input ended before what it held could be sent",
    "  128+N                # ended by signal N (130 also for Ctrl+C before the login)\n",
};

const char *Corvalinth_GetClientVersion(void) {
    return CORVALINTH_VERSION;
}

void Corvalinth_DisplayUsage(const char *pName, xbool_t bAsked) {
    /* Asked for (-h), the usage is the run's output; after a wrong option it is a diagnostic. */
    FILE *pOut = bAsked ? stdout : stderr;
    fprintf(pOut, "corvcli version %s\n\n", Corvalinth_GetClientVersion());
    fprintf(pOut, "Usage: %s [options]\n\n", pName != NULL ? pName : "corvcli");
    for (const char *pLine : g_pUsage) fprintf(pOut, "%s\n", pLine);
    fflush(pOut);
}

// Both paths come from the same base directory, so the configuration and the device list stay side
// by side. The first usable source wins and an empty variable counts as absent. These are only
// starting values: -c and -p replace them later.
void Corvalinth_SetDefaultConfigPath(corvalinth_cfg_t *pCfg) {
    CORVALINTH_CHECK_VOID(pCfg != NULL);
    const char *pAppData = getenv("APPDATA");
    const char *pXdg = getenv("XDG_CONFIG_HOME");
    char sHome[CORVALINTH_CFG_TEXT_SIZE];

    if (xstrused(pAppData)) {
        xstrncpyf(pCfg->sCfgPath, sizeof(pCfg->sCfgPath), "%s/corvalinth/client.json", pAppData);
        xstrncpyf(pCfg->sDeviceList, sizeof(pCfg->sDeviceList), "%s/corvalinth/devices", pAppData);
        // The variable brings its own separators while the appended part uses forward slashes, so
        // the joined paths are passed through here to agree.
        Corvalinth_PathToSlash(pCfg->sCfgPath);
        Corvalinth_PathToSlash(pCfg->sDeviceList);
    } else if (xstrused(pXdg)) {
        /* Where the Windows variable is absent the user's configuration home takes its place. */
        xstrncpyf(pCfg->sCfgPath, sizeof(pCfg->sCfgPath), "%s/corvalinth/client.json", pXdg);
        xstrncpyf(pCfg->sDeviceList, sizeof(pCfg->sDeviceList), "%s/corvalinth/devices", pXdg);
    } else if (Corvalinth_GetHomeDir(sHome, sizeof(sHome)) > 0) {
        xstrncpyf(pCfg->sCfgPath, sizeof(pCfg->sCfgPath), "%s/%s", sHome, ".config/corvalinth/client.json");
        xstrncpyf(pCfg->sDeviceList, sizeof(pCfg->sDeviceList), "%s/%s", sHome, ".config/corvalinth/devices");
    } else {
        // With no variable and no home directory the paths become relative, so the files then
        // depend on the directory the client is started from.
        xstrncpy(pCfg->sCfgPath, sizeof(pCfg->sCfgPath), "./client.json");
        xstrncpy(pCfg->sDeviceList, sizeof(pCfg->sDeviceList), "./devices");
    }
}

// When neither source is known the path is left untouched, so the log settings must have been
// initialised before this is called.
void Corvalinth_SetDefaultLogPath(corvalinth_cfg_t *pCfg) {
    CORVALINTH_CHECK_VOID(pCfg != NULL);
    const char *pState = getenv("XDG_STATE_HOME");
    char sHome[CORVALINTH_CFG_TEXT_SIZE];
    if (xstrused(pState))
        xstrncpyf(pCfg->log.sPath, sizeof(pCfg->log.sPath), "%s/corvalinth", pState);
    else if (Corvalinth_GetHomeDir(sHome, sizeof(sHome)) > 0)
        xstrncpyf(pCfg->log.sPath, sizeof(pCfg->log.sPath), "%s/.local/state/corvalinth", sHome);
}

// The order matters. The zeroing comes first because it would erase anything set earlier, and
// Corvalinth_LogInit precedes both the screen flag and the log path, which are adjustments to the
// settings it lays down.
void Corvalinth_InitConfig(corvalinth_cfg_t *pCfg) {
    CORVALINTH_CHECK_VOID(pCfg != NULL);
    memset(pCfg, 0, sizeof(*pCfg));
    Corvalinth_AuthInit(&pCfg->auth);
    Corvalinth_LogInit(&pCfg->log, "corvalinth-client", CORVALINTH_LOG_LEVELS_V1);
    pCfg->log.bToScreen = XTRUE;
    Corvalinth_SetDefaultLogPath(pCfg);
    Corvalinth_SetDefaultConfigPath(pCfg);
}

/* A prompt's line ends where the answer's line end was echoed. Input that is not a terminal echoes
 * nothing, and neither does one that ended or was cut short: the line is ended here, so that what
 * follows starts on a line of its own. */
static void Corvalinth_EndPromptLine(xbool_t bEchoed) {
    if (bEchoed && XConIO_IsTerminal(STDIN_FILENO)) return;
    fputs("\n", stderr);
    fflush(stderr);
}

/* Set while the connect mode asks: its standard input is the remote terminal's input, so an
 * answer is read at the terminal when standard input is no terminal. The setup modes (-i, -s)
 * read their answers on standard input as before. */
static xbool_t g_bAnswerAtTerminal = XFALSE;

/* XCLI_GetInput (or its terminal form), with the prompt's line ended. */
static XSTATUS Corvalinth_ReadAnswer(const char *pPrompt, char *pAnswer, size_t nSize) {
    // Both readers share one contract with the callers: a negative status means that no answer was
    // read, while a bare Enter comes through as an empty answer and is not a failure.
    if (g_bAnswerAtTerminal) {
        XSTATUS nStatus = XCLI_GetTermInput(pPrompt, pAnswer, nSize, XTRUE);
        if (!XCLI_ReadTerminal()) Corvalinth_EndPromptLine(nStatus >= 0);
        return nStatus;
    }
    XSTATUS nStatus = XCLI_GetInput(pPrompt, pAnswer, nSize, XTRUE);
    Corvalinth_EndPromptLine(nStatus >= 0);
    return nStatus;
}

// An answer wins, then the shown default, and with neither an optional prompt succeeds and leaves
// the buffer empty. A required prompt with no default repeats until something is typed or the read
// fails. On failure pOutput keeps what it held.
xbool_t Corvalinth_PromptString(const char *pLabel, char *pOutput, size_t nSize, const char *pDefault,
                                xbool_t bRequired) {
    CORVALINTH_CHECK(pLabel != NULL && pOutput != NULL && nSize > 0, XFALSE);

    for (;;) {
        char sShown[CORVALINTH_CFG_TEXT_SIZE];
        xstrncpy(sShown, sizeof(sShown), xstrused(pOutput) ? pOutput : (pDefault != NULL ? pDefault : ""));

        char sPrompt[CORVALINTH_PROMPT_SIZE];
        if (xstrused(sShown))
            xstrncpyf(sPrompt, sizeof(sPrompt), "%s [%s]: ", pLabel, sShown);
        else
            xstrncpyf(sPrompt, sizeof(sPrompt), "%s: ", pLabel);

        char sAnswer[CORVALINTH_CFG_TEXT_SIZE];
        if (Corvalinth_ReadAnswer(sPrompt, sAnswer, sizeof(sAnswer)) < 0) return XFALSE;

        if (xstrused(sAnswer)) {
            xstrncpy(pOutput, nSize, sAnswer);
            return XTRUE;
        }
        // Enter accepts the default. This is the step that carries pDefault into a buffer that was
        // empty until now.
        if (xstrused(sShown)) {
            xstrncpy(pOutput, nSize, sShown);
            return XTRUE;
        }
        if (!bRequired) return XTRUE;
    }
}

// Only the first character decides, so "yes" and "1" both set the flag and "no" clears it. Any
// other answer leaves the value alone and returns false at once, without asking again;
// Corvalinth_InitMode then gives up the whole run.
xbool_t Corvalinth_PromptBool(const char *pLabel, xbool_t *pValue) {
    CORVALINTH_CHECK(pLabel != NULL && pValue != NULL, XFALSE);
    char sPrompt[CORVALINTH_PROMPT_SIZE];
    xstrncpyf(sPrompt, sizeof(sPrompt), "%s [%s]: ", pLabel, *pValue ? "y" : "n");

    char sAnswer[16];
    if (Corvalinth_ReadAnswer(sPrompt, sAnswer, sizeof(sAnswer)) < 0) return XFALSE;
    if (!xstrused(sAnswer)) return XTRUE;

    switch (sAnswer[0]) {
        case 'y':
        case 'Y':
        case '1':
            *pValue = XTRUE;
            return XTRUE;
        case 'n':
        case 'N':
        case '0':
            *pValue = XFALSE;
            return XTRUE;
        default:
            return XFALSE;
    }
}

// Three results: 0 when nothing usable was read, 1 when *pNumber was set, 2 when Enter keeps the
// current value. The caller's variable is written only for 1.
static int Corvalinth_PromptNumber(const char *pLabel, uint32_t nCurrent, unsigned long *pNumber) {
    char sPrompt[CORVALINTH_PROMPT_SIZE];
    if (nCurrent != 0)
        xstrncpyf(sPrompt, sizeof(sPrompt), "%s [%u]: ", pLabel, nCurrent);
    else
        xstrncpyf(sPrompt, sizeof(sPrompt), "%s: ", pLabel);

    char sAnswer[32];
    if (Corvalinth_ReadAnswer(sPrompt, sAnswer, sizeof(sAnswer)) < 0) return 0;
    if (!xstrused(sAnswer)) return 2; /* keep the value */

    char *pEnd = NULL;
    unsigned long nValue = strtoul(sAnswer, &pEnd, 10);
    // strtoul leaves pEnd at the start when it finds no digits, so "abc" is refused, while "22x"
    // is taken as 22 because what follows the number is not examined.
    if (pEnd == sAnswer) return 0;
    *pNumber = nValue;
    return 1;
}

// Results 1 and 2 both count as success for the caller, but only 1 stores a number; for 2 *pNumber
// was never filled in and the old value has to stand.
int Corvalinth_PromptU16(const char *pLabel, uint16_t *pValue) {
    CORVALINTH_CHECK(pLabel != NULL && pValue != NULL, 0);
    unsigned long nNumber = 0;
    int nStatus = Corvalinth_PromptNumber(pLabel, *pValue, &nNumber);
    if (nStatus == 1) *pValue = (uint16_t)nNumber;
    return nStatus ? 1 : 0;
}

int Corvalinth_PromptU32(const char *pLabel, uint32_t *pValue) {
    CORVALINTH_CHECK(pLabel != NULL && pValue != NULL, 0);
    unsigned long nNumber = 0;
    int nStatus = Corvalinth_PromptNumber(pLabel, *pValue, &nNumber);
    if (nStatus == 1) *pValue = (uint32_t)nNumber;
    return nStatus ? 1 : 0;
}

// Level 0 changes nothing, so the logging settings from the defaults or the configuration stay in
// force. Levels 1 to 4 each add to the one before, for example 3 is level 2 plus XLOG_INFO, and
// anything above 4 turns on every level.
static void Corvalinth_ApplyVerbosity(corvalinth_cfg_t *pCfg) {
    uint16_t nFlags;
    switch (pCfg->nVerbose) {
        case 0:
            return;
        case 1:
            nFlags = CORVALINTH_LOG_LEVELS_V1;
            break;
        case 2:
            nFlags = CORVALINTH_LOG_LEVELS_V2;
            break;
        case 3:
            nFlags = CORVALINTH_LOG_LEVELS_V3;
            break;
        case 4:
            nFlags = CORVALINTH_LOG_LEVELS_V4;
            break;
        default:
            nFlags = XLOG_ALL;
            break;
    }
    pCfg->log.nFlags = nFlags;
    // Any level above 0 also turns screen logging on, even if the configuration had it off. The
    // record and the running logger are both set, because -i returns before Corvalinth_LogApply
    // passes the record on, and the other modes apply the record afterwards.
    pCfg->log.bToScreen = XTRUE;
    XLog_FlagsSet(nFlags);
    XLog_ScreenLogSet(XTRUE);
}

/* What a run of -i or -s wrote, and where: the line the run ends with. */
static void Corvalinth_SayConfigWritten(const corvalinth_cfg_t *pCfg) {
    Corvalinth_End_Set(CORVALINTH_END_DONE, "Configuration written to %s", pCfg->sCfgPath);
}

static void Corvalinth_SayDeviceSaved(const corvalinth_cfg_t *pCfg) {
    Corvalinth_End_Set(CORVALINTH_END_DONE, "Device %s (id %s) saved in the device list %s",
                       pCfg->sDeviceName, pCfg->sDeviceId, pCfg->sDeviceList);
}

// Asks for the settings one by one and writes them to sCfgPath. The values already in the record,
// from defaults, file and options, are offered as the answers, so pressing Enter throughout writes
// those.
static XSTATUS Corvalinth_InitMode(corvalinth_cfg_t *pCfg) {
    char sDefault[CORVALINTH_CFG_TEXT_SIZE];
    xstrncpy(sDefault, sizeof(sDefault), pCfg->log.sPath);
    // Wiped before anything is asked or saved, so that no secret is in the record when
    // Corvalinth_SaveConfig gets it. The terminator then makes the field read as empty.
    OPENSSL_cleanse(pCfg->sSecret, sizeof(pCfg->sSecret));
    pCfg->sSecret[0] = '\0';

    // The chain stops at the first prompt that fails, so no later question is asked and nothing is
    // saved. The log path is asked for only after "Log to file" was answered yes, and it alone may
    // stay empty.
    if (!Corvalinth_PromptString("Signaling URL", pCfg->sSignalingUrl, sizeof(pCfg->sSignalingUrl),
                                 CORVALINTH_DEFAULT_SIGNALING_URL, XTRUE) ||
        !Corvalinth_PromptString("Device list path", pCfg->sDeviceList, sizeof(pCfg->sDeviceList),
                                 CORVALINTH_DEFAULT_DEVICES_PATH, XTRUE) ||
        !Corvalinth_PromptBool("Log to screen", &pCfg->log.bToScreen) ||
        !Corvalinth_PromptBool("Log to file", &pCfg->log.bToFile) ||
        (pCfg->log.bToFile &&
         !Corvalinth_PromptString("Log path", pCfg->log.sPath, sizeof(pCfg->log.sPath), sDefault, XFALSE))) {
        /* Nothing was written: that is no success, whether the input ended, a signal came or an
         * answer made no sense. */
        Corvalinth_End_TakeSignal();
        Corvalinth_End_Set(CORVALINTH_END_CONFIG,
                           "The configuration was not written: an answer could not be read");
        return 0;
    }

    if (!Corvalinth_SaveConfig(pCfg))
        Corvalinth_End_Set(CORVALINTH_END_CONFIG, "Failed to write the configuration: %s", pCfg->sCfgPath);
    else
        Corvalinth_SayConfigWritten(pCfg);
    return 0;
}

// Relies on Corvalinth_PrepareDevice having run: the map then holds the loaded list and sDeviceId
// is filled. The caller owns the map and destroys it.
static XSTATUS Corvalinth_SaveDeviceMode(corvalinth_cfg_t *pCfg, xmap_t *pDevices) {
    if (!xstrused(pCfg->sDeviceName) &&
        !Corvalinth_PromptString("Device name", pCfg->sDeviceName, sizeof(pCfg->sDeviceName), NULL, XTRUE)) {
        Corvalinth_End_Fail(CORVALINTH_END_CONFIG, "Missing device name");
        return 0;
    }
    if (!xstrused(pCfg->sDeviceList) &&
        !Corvalinth_PromptString("Device list path", pCfg->sDeviceList, sizeof(pCfg->sDeviceList),
                                 CORVALINTH_DEFAULT_DEVICES_PATH, XTRUE)) {
        Corvalinth_End_Fail(CORVALINTH_END_CONFIG, "Missing device list path");
        return 0;
    }

    // The steps are a strict sequence: the name and id are judged first, then added to the map,
    // and the file is written only when the add succeeded. A refused or failed add therefore
    // leaves the list on disk as it was.
    const char *pRefusal = Corvalinth_Devices_Refusal(pCfg->sDeviceName, pCfg->sDeviceId);
    if (pRefusal != NULL) {
        Corvalinth_End_Fail(CORVALINTH_END_CONFIG, "The device was not saved: %s", pRefusal);
    } else if (!Corvalinth_Devices_Add(pDevices, pCfg->sDeviceName, pCfg->sDeviceId, pCfg->bForce)) {
        Corvalinth_End_Fail(CORVALINTH_END_CONFIG, "Failed to add the device to the list: %s",
                            pCfg->sDeviceList);
    } else if (!Corvalinth_Devices_Write(pDevices, pCfg->sDeviceList)) {
        Corvalinth_End_Fail(CORVALINTH_END_CONFIG, "Failed to save the device list: %s", pCfg->sDeviceList);
    } else {
        Corvalinth_SayDeviceSaved(pCfg);
    }

    return 0;
}

// Returns 1 when the record is ready to connect and 0 when the run is over. Nothing is asked when
// both the device ID and a secret are already present.
static XSTATUS Corvalinth_PromptAuth(corvalinth_cfg_t *pCfg) {
    if (xstrused(pCfg->sDeviceId) && xstrused(pCfg->sSecret)) {
        XLog_Display(XLOG_DEBUG, XTRUE, "Client auth is already configured");
        return 1;
    }
    XSTATUS nLength = XCLI_GetPass("Auth password: ", pCfg->sSecret, sizeof(pCfg->sSecret));
    /* At a terminal (standard input or the controlling one) the read itself ends the prompt's line
     * (the Enter is not echoed). */
    if (!XCLI_PassLineEnded()) Corvalinth_EndPromptLine(XFALSE);
    // An empty password counts as none, just like a failed read. The buffer is wiped in either
    // case, since a read that was cut short may have left part of a password there.
    if (nLength < 1) {
        xbool_t bEnded = XCLI_InputEnded();
        OPENSSL_cleanse(pCfg->sSecret, sizeof(pCfg->sSecret));
        pCfg->sSecret[0] = '\0';
        Corvalinth_Client_LogQuiet(XLOG_ERROR, "Failed to get auth credentials");
        /* A signal at the prompt ends the read: it is the reason, not a missing password. */
        Corvalinth_End_TakeSignal();
        if (bEnded)
            Corvalinth_End_Set(CORVALINTH_END_INPUT,
                               "Standard input ended before the password was read: nothing was sent");
        else
            Corvalinth_End_Set(CORVALINTH_END_CONFIG, "No password was given");
        return 0;
    }
    return 1;
}

/* Steps shared by the save-device and connect modes; false when a required value is missing. */
static xbool_t Corvalinth_PrepareDevice(corvalinth_cfg_t *pCfg, xmap_t *pDevices) {
    // A list that cannot be loaded is no error here: the map stays empty and the ID has to come
    // from -d, the configuration or the prompt.
    if (xstrused(pCfg->sDeviceList) && Corvalinth_Devices_Load(pDevices, pCfg->sDeviceList))
        XLog_Display(XLOG_INFO, XTRUE, "Loaded device list from: %s", pCfg->sDeviceList);

    // The list is consulted only when a name is known and no ID is, so "-n box -d 42" uses 42
    // whatever the list says about box.
    if (xstrused(pCfg->sDeviceName) && !xstrused(pCfg->sDeviceId) && pDevices->nCount > 0 &&
        Corvalinth_Devices_Search(pDevices, pCfg->sDeviceName, pCfg->sDeviceId, sizeof(pCfg->sDeviceId)))
        XLog_Display(XLOG_INFO, XTRUE, "Using device ID from list: %s", pCfg->sDeviceId);

    // Has to be set before the first prompt below, and it stays set for the later ones: the
    // questions in Corvalinth_SaveDeviceMode depend on the value chosen here. The -i mode returns
    // before this point and so runs with the initial XFALSE.
    g_bAnswerAtTerminal = pCfg->bSaveDevice ? XFALSE : XTRUE;
    if (!xstrused(pCfg->sSignalingUrl) &&
        !Corvalinth_PromptString("Signaling URL", pCfg->sSignalingUrl, sizeof(pCfg->sSignalingUrl),
                                 CORVALINTH_DEFAULT_SIGNALING_URL, XTRUE)) {
        Corvalinth_Client_LogQuiet(XLOG_ERROR, "Missing signaling URL");
        // Taken before the ending is set, so that a signal which broke off the prompt is given as
        // the reason ahead of the missing value.
        Corvalinth_End_TakeSignal();
        Corvalinth_End_Set(CORVALINTH_END_CONFIG, "Missing signaling URL");
        return XFALSE;
    }

    if (!xstrused(pCfg->sDeviceId) &&
        !Corvalinth_PromptString("Device ID", pCfg->sDeviceId, sizeof(pCfg->sDeviceId), NULL, XTRUE)) {
        Corvalinth_Client_LogQuiet(XLOG_ERROR, "Missing device ID");
        Corvalinth_End_TakeSignal();
        /* A name that was given is why an id was asked for: say that it was not found. */
        if (xstrused(pCfg->sDeviceName) && !pCfg->bSaveDevice)
            Corvalinth_End_Set(CORVALINTH_END_CONFIG, "Missing device ID: no device %s in the device list %s",
                               pCfg->sDeviceName, pCfg->sDeviceList);
        else
            Corvalinth_End_Set(CORVALINTH_END_CONFIG, "Missing device ID");
        return XFALSE;
    }

    return XTRUE;
}

// Settings are layered from weakest to strongest: built-in defaults, the default configuration
// file, the file named by -c, then the other options. Prompts come last and only for what is still
// empty. Moving a step changes which source wins.
XSTATUS Corvalinth_ParseArgs(corvalinth_cfg_t *pCfg, int nArgc, char *pArgv[]) {
    CORVALINTH_CHECK(pCfg != NULL && pArgv != NULL, XSTDERR);
    Corvalinth_InitConfig(pCfg);

    /* 0 rather than 1: the C library then also forgets where an earlier scan stopped inside a
     * group of options, so the option loop always starts from the first argument. A first pass
     * answers -h and a wrong option before any file is read: a broken client.json must not hide
     * the usage. */
    optind = 0;
    int nOpt;
    while ((nOpt = getopt(nArgc, pArgv, CORVALINTH_OPTIONS)) != -1) {
        if (nOpt == 'h') return 2;
        if (nOpt == '?' || nOpt == ':') return XSTDERR;
    }

    // A default file that does not exist is normal and skipped; one that exists but does not load
    // ends the run.
    if (XPath_Exists(pCfg->sCfgPath) && !Corvalinth_LoadConfig(pCfg, pCfg->sCfgPath)) {
        Corvalinth_End_Set(CORVALINTH_END_CONFIG, "Failed to load the configuration: %s", pCfg->sCfgPath);
        return 0;
    }

    // The file named by -c is looked for ahead of the option loop, because loading it there would
    // overwrite options given before it: in "-d 42 -c my.json" the 42 must win. The bound stops
    // one short of the end so that pArgv[i + 1] is an argument.
    for (int i = 1; i < nArgc - 1; i++) {
        // xstrcmp is used as true on a match, the reverse of strcmp. Only the first match is
        // loaded.
        if (xstrcmp(pArgv[i], "-c")) {
            // The path is stored before loading, so the failure message names this file and -i
            // later writes to it.
            xstrncpy(pCfg->sCfgPath, sizeof(pCfg->sCfgPath), pArgv[i + 1]);
            if (!Corvalinth_LoadConfig(pCfg, pCfg->sCfgPath)) {
                Corvalinth_End_Set(CORVALINTH_END_CONFIG, "Failed to load the configuration: %s",
                                   pCfg->sCfgPath);
                return 0;
            }
            break;
        }
    }

    // The first scan used up the arguments, so the position is reset again before they are read
    // for their values.
    optind = 0;
    while ((nOpt = getopt(nArgc, pArgv, CORVALINTH_OPTIONS)) != -1) {
        switch (nOpt) {
            case 'n':
                xstrncpy(pCfg->sDeviceName, sizeof(pCfg->sDeviceName), optarg);
                break;
            case 'w':
                xstrncpy(pCfg->sSignalingUrl, sizeof(pCfg->sSignalingUrl), optarg);
                break;
            case 'd':
                xstrncpy(pCfg->sDeviceId, sizeof(pCfg->sDeviceId), optarg);
                break;
            // Nothing to do: the file was loaded before this loop. The case keeps -c from falling
            // into the default, which would report a wrong option.
            case 'c':
                break;
            case 'p':
                xstrncpy(pCfg->sDeviceList, sizeof(pCfg->sDeviceList), optarg);
                break;
            case 'l':
                xstrncpy(pCfg->log.sPath, sizeof(pCfg->log.sPath), optarg);
                break;
            case 'v':
                // Text that is no number gives 0, which Corvalinth_ApplyVerbosity takes as leaving
                // the levels alone.
                pCfg->nVerbose = (uint16_t)atoi(optarg);
                break;
            case 'f':
                pCfg->bForce = XTRUE;
                break;
            case 's':
                pCfg->bSaveDevice = XTRUE;
                break;
            case 'i':
                pCfg->bInit = XTRUE;
                break;
            default:
                return XSTDERR;
        }
    }

    Corvalinth_ApplyVerbosity(pCfg);
    // Tested before bSaveDevice, so -i wins when both -i and -s are given.
    if (pCfg->bInit) return Corvalinth_InitMode(pCfg);

    // Applied only now that the file, -l and -v have all had their say; the messages logged from
    // here on follow the final settings.
    Corvalinth_LogApply(&pCfg->log);

    xmap_t devices;
    if (XMap_Init(&devices, NULL, 64) < 0) return 0;
    // Set before Corvalinth_PrepareDevice loads the first pair. From here on each path has to
    // destroy the map exactly once.
    devices.clearCb = Corvalinth_ClearDevicePair;

    // Stays 0 when a required value is missing; Corvalinth_PrepareDevice has recorded the reason
    // by then.
    XSTATUS nStatus = 0;
    if (Corvalinth_PrepareDevice(pCfg, &devices)) {
        if (pCfg->bSaveDevice) {
            nStatus = Corvalinth_SaveDeviceMode(pCfg, &devices);
        } else {
            // The list is no longer needed, since the chosen ID was copied into the record. Both
            // ways out of this branch return directly, so the destroy at the end of the function
            // does not run a second time.
            XMap_Destroy(&devices);
            /* Said before the password is asked for, unless the envelope will bring the URL. */
            xlink_t link;
            if ((!xstrused(pCfg->sApiUrl) || !xstrused(pCfg->sApiToken)) &&
                !Corvalinth_Client_CheckSignalingUrl(pCfg->sSignalingUrl, &link)) {
                char sUrl[XLOG_PEER_TEXT_SIZE];
                XLog_PeerText(sUrl, sizeof(sUrl), pCfg->sSignalingUrl, strlen(pCfg->sSignalingUrl));
                Corvalinth_End_Fail(CORVALINTH_END_CONFIG,
                                    "Invalid signaling URL: %s (ws:// or wss:// with a host)", sUrl);
                return 0;
            }
            return Corvalinth_PromptAuth(pCfg);
        }
    }

    XMap_Destroy(&devices);
    return nStatus;
}

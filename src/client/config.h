/*
 * The client's settings: one record filled from the defaults, client.json (the default file, then
 * the one named with -c), the command line and at start-up the relay envelope, each later source
 * replacing what it sets. Text values of the file are taken as they stand between the quotes.
 */
#ifndef CORVALINTH_CONFIG_H
#define CORVALINTH_CONFIG_H

#include "auth.h"
#include "data/json.h"
#include "logger.h"
#include "webrtc/webrtc.h"
#include "xstd.h"

#define CORVALINTH_CFG_TEXT_SIZE 2048

typedef struct corvalinth_cfg_ {
    corvalinth_ice_server_t sIceServers[CORVALINTH_ICE_SERVERS_MAX];
    char sSignalingUrl[CORVALINTH_CFG_TEXT_SIZE];
    char sDeviceList[CORVALINTH_CFG_TEXT_SIZE];
    char sAccessToken[CORVALINTH_CFG_TEXT_SIZE];
    char sRoutingKey[CORVALINTH_CFG_TEXT_SIZE];
    char sApiUrl[CORVALINTH_CFG_TEXT_SIZE];
    char sApiToken[CORVALINTH_CFG_TEXT_SIZE];
    char sDeviceName[CORVALINTH_CFG_TEXT_SIZE];
    char sDeviceId[CORVALINTH_CFG_TEXT_SIZE];
    char sCfgPath[CORVALINTH_CFG_TEXT_SIZE];
    char sSecret[CORVALINTH_CFG_TEXT_SIZE]; /* the auth password; wiped after the login or at the end */
    corvalinth_auth_t auth;
    corvalinth_log_t log;
    uint16_t nVerbose;
    uint8_t nIceSrvCount;
    xbool_t bSaveDevice;
    xbool_t bForce;
    xbool_t bInit;
} corvalinth_cfg_t;

/* Loads pPath on top of what pCfg holds: only present, non-empty members replace; "iceServers" is
 * rebuilt by every file. False, with pCfg unchanged, when the file cannot be read or parsed. */
xbool_t Corvalinth_LoadConfig(corvalinth_cfg_t *pCfg, const char *pPath);

/* Reads the "log" member of pRoot into pLog; 1 also without one, 0 for missing arguments. */
int Corvalinth_LogLoad(corvalinth_log_t *pLog, xjson_obj_t *pRoot);

/* Writes pLog as the "log" member of pRoot; 1, 0 for missing arguments. */
int Corvalinth_LogSave(const corvalinth_log_t *pLog, xjson_obj_t *pRoot);

/* Appends pLevel as a string to the array pArray; an empty word is skipped. */
void Corvalinth_LogAddLevel(xjson_obj_t *pArray, const char *pLevel);

/* Rebuilds the list from the first eight entries of "iceServers" of pRoot (non-empty strings, in
 * order); with none taken, the two built-in STUN servers. True when the count is above 0. */
xbool_t Corvalinth_WebRTC_LoadIceServers(corvalinth_ice_server_t *pList, uint8_t *pCount, xjson_obj_t *pRoot);

/* Writes the initial client.json to sCfgPath privately (owner-only, temporary file and rename).
 * The password, the device id and name and the verifier record are never written. */
xbool_t Corvalinth_SaveConfig(const corvalinth_cfg_t *pCfg);

#endif /* CORVALINTH_CONFIG_H */

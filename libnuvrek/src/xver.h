/* Version of the Nuvrek library. */
#ifndef NUVREK_XVER_H
#define NUVREK_XVER_H

#define XVERSION_MAJOR 2
#define XVERSION_MINOR 8
#define XVERSION_BUILD 25
#define XVERSION_DATE "13Jun2026"

/* "2.8 build 25 (13Jun2026)", the form shown to users ("libnuvrek v%s"). */
const char *Nuvrek_Version(void);

/* "2.8.25", the form used in protocol texts such as the user agent "nuvrek/%s". */
const char *Nuvrek_VersionShort(void);

#endif /* NUVREK_XVER_H */

/* Host-id grammar: parse operations, checks and the parser's text utilities. */
#ifndef HXL_PARSER_H
#define HXL_PARSER_H

#ifdef __cplusplus
extern "C" {
#endif

/* No element of the grammar may be longer than this. */
#define HXL_ELEMENT_MAX 65535

char *findChar(char *text, char ch);
char *HXL_strtok(char *text, const char *delimiters, char **next);
char *HXL_extractToken(char *text, const char *delimiters, char **next);
int HXL_substString(char **text, const char *oldText, const char *newText);

int HXL_parseHostID(char *text, char **head, char **rest);
int HXL_parseAltHost(char *text, char **first, char **rest);
int HXL_parseCompoundHost(const char *text, char **proxies, char **relays);
int HXL_parseProxyHost(const char *text, char **address, char **port, char **credentials, char *sign);
int HXL_parseHXLHost(const char *text, char **address, char **port);
int HXL_parseNextHop(const char *text, char **first, char **rest);
int HXL_parseOutboundPath(const char *text, char **proxies, char **relays);
int HXL_parseArticulationPoint(const char *text, char **proxies, char **relays);

int HXL_isIP(const char *text);
int HXL_isDN(const char *text);
int HXL_isIPDN(const char *text);
int HXL_isPort(const char *text);
int HXL_isIDPW(const char *text);
int HXL_isHXLHost(const char *text);
int HXL_isProxyHost(const char *text);
int HXL_isAltHXLHost(const char *text);
int HXL_isAltProxyHost(const char *text);
int HXL_isCompoundHost(const char *text);
int HXL_isHostID(const char *text);
int HXL_isOutboundPath(const char *text);
int HXL_isArticulationPoint(const char *text);

#ifdef __cplusplus
}
#endif

#endif

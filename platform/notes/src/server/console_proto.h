// How console clients reach the running server: a request on the server's
// console queue names the client's reply queue; the server answers with the
// command's console lines in chunks, the last one marked.
#pragma once

#define DOMSIM_CONSOLE_QUEUE "DOMSIM$CONSOLE"
#define DOMSIM_REPLY_PREFIX "DOMSIM$REPLY$"
#define DOMSIM_CHUNK_MORE 'C'
#define DOMSIM_CHUNK_END 'E'
#define DOMSIM_CHUNK_REFUSED 'F' /* last chunk of a command the console refused */

#!/bin/bash
# The helper library defines none of the engine library's process state: its
# trace log, its ini core, its file lists and switches, its file helper.
lib=${1:?library}
bad=$(nm -C --defined-only "$lib" | grep -E ' (TraceA|InitDebug|SetFlag|IsEnable|GetDebugSettings|pGlobalSkippedAsciiFileList|pGlobalSkippedAsciiFileListEx|g_bUseInclude|CFxIni::CFxIni|CFileHandler::m_strTempPath|CFileTypeInfo::isTextFile|InitializeIni)\b')
if [ -n "$bad" ]; then
  echo "libfx_helpr carries its own copy of engine state:"
  echo "$bad"
  exit 1
fi
# And it does bind them from the engine library.
nm -D --undefined-only "$lib" | grep -q 'TraceA' || { echo "no trace call bound to the engine library"; exit 1; }
exit 0

#!/bin/sh
# check_imports.sh PROGRAM.exe...: every DLL the programs import ships with Windows 10 and
# Server 2016. USER32 and GDI32 are refused too: a console program that loads them is no longer
# told of logoff and shutdown (CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT).
status=0
for exe in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [ -z "$dlls" ]; then
    echo "$exe: no import table read" >&2
    status=1
    continue
  fi
  for dll in $dlls; do
    case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
      kernel32.dll | ws2_32.dll | mswsock.dll | bcrypt.dll | winhttp.dll | iphlpapi.dll | \
        msvcrt.dll | advapi32.dll | crypt32.dll | ucrtbase.dll | api-ms-win-crt-*.dll)
        echo "$exe: $dll" ;;
      *)
        echo "$exe: imports $dll, which is not a system DLL allowed here" >&2
        status=1 ;;
    esac
  done
done
exit $status

#!/usr/bin/env bash
# Checks a Windows program of this build: PE32+ for x86-64, imports only from
# DLLs that every Windows 10/11 has (so nothing has to ship beside it, in
# particular no libwinpthread, libstdc++ or libgcc DLL), and an embedded
# application manifest with asInvoker and the UTF-8 code page.
#   check_pe.sh <objdump> <objcopy> <exe> [--gui|--console] [--icon-group]
# --gui / --console: the subsystem the program must have.
# --icon-group: the program also carries icon group 1 with its nine images.
set -u
objdump=$1 objcopy=$2 exe=$3
shift 3
want_icon='' want_subsystem=''
for a in "$@"; do
  case $a in
    --icon-group) want_icon=$a ;;
    --gui) want_subsystem='00000002' ;;
    --console) want_subsystem='00000003' ;;
    *) echo "check_pe.sh: unknown option $a" >&2; exit 2 ;;
  esac
done
name=$(basename "$exe")
fail=0
bad() { echo "$name: $*" >&2; fail=1; }

[ -f "$exe" ] || { echo "$name: missing" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$objdump" -p "$exe" >"$tmp/p.txt" || { echo "$name: objdump failed" >&2; exit 1; }

grep -q 'file format pei-x86-64' "$tmp/p.txt" || bad "not a pei-x86-64 image"
grep -Eq '^Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)' "$tmp/p.txt" || bad "not PE32+"

if [ -n "$want_subsystem" ]; then
  grep -Eq "^Subsystem[[:space:]]+$want_subsystem" "$tmp/p.txt" ||
    bad "wrong subsystem: $(sed -n 's/^Subsystem[[:space:]]*//p' "$tmp/p.txt")"
fi

# Import allow-list (case-insensitive, like the loader).
allowed='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|uxtheme|dwmapi|oleacc|bcrypt|urlmon|wininet|windowscodecs|shlwapi|version|msvcrt|ucrtbase|ntdll|api-ms-win-crt-[a-z0-9-]+)\.dll$'
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$tmp/p.txt" | tr -d '\r')
[ -n "$dlls" ] || bad "no import table found"
while IFS= read -r dll; do
  [ -z "$dll" ] && continue
  lc=$(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]')
  [[ $lc =~ $allowed ]] || bad "imports from $dll, which is not a system DLL"
done <<<"$dlls"

# Resource types (top level of the .rsrc directory) and their entries, as
# "<type id> <name id>" in hex: lines "NNN   Entry: ID: 0x000018," are types,
# the more deeply indented "Entry" lines below them are names.
awk '
  /^The \.rsrc Resource Directory section:/ { on = 1; next }
  on && /^$/ { on = 0 }
  on && /^[0-9a-f]+   Entry: ID: / { type = $4; next }
  on && /^[0-9a-f]+     Entry: ID: / { print type, $4 }
' "$tmp/p.txt" | tr -d ',' >"$tmp/res.txt"
grep -q '^0x000018 0x000001$' "$tmp/res.txt" || bad "no manifest resource (RT_MANIFEST, id 1)"

"$objcopy" -O binary --only-section=.rsrc "$exe" "$tmp/rsrc.bin" 2>/dev/null || bad "no .rsrc section"
for text in 'level="asInvoker"' 'uiAccess="false"' '>UTF-8</activeCodePage>'; do
  grep -aqF "$text" "$tmp/rsrc.bin" || bad "manifest lacks $text"
done

if [ "$want_icon" = --icon-group ]; then
  grep -q '^0x00000e 0x000001$' "$tmp/res.txt" || bad "no icon group 1 (RT_GROUP_ICON)"
  icons=$(grep -c '^0x000003 ' "$tmp/res.txt")
  [ "$icons" -eq 9 ] || bad "$icons icon images instead of 9"
  for text in 'name="GRIMHOLLOW.Stub"' 'name="Microsoft.Windows.Common-Controls"' \
              '>true/pm</dpiAware>' '>PerMonitorV2, PerMonitor</dpiAwareness>' \
              'Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"'; do
    grep -aqF "$text" "$tmp/rsrc.bin" || bad "manifest lacks $text"
  done
fi

[ $fail -eq 0 ] && echo "$name: PE32+ x86-64, system imports only ($(tr '\n' ' ' <<<"$dlls" | sed 's/ $//')), manifest ok"
exit $fail

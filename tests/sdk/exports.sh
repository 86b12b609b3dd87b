#!/bin/bash
# libQXStack.so exports nothing beyond the version script's list, and
# everything an application needs: the two creators and, for each of the
# four interfaces, its virtual table, type information and destructor. And
# no thread-local with a destructor anywhere in it: one registered by any
# thread keeps the library mapped after dlclose.
#   exports.sh LIBRARY CHECK_EXPORTS_SCRIPT MAP
set -euo pipefail
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
case "$#:${1:-}" in
  *:-h | *:--help) usage; exit 0 ;;
  3:[!-]*) ;;
  *) { echo "exports.sh: wrong arguments: $* (it takes LIBRARY CHECK_EXPORTS_SCRIPT MAP)"; usage; } >&2; exit 2 ;;
esac
lib=$1 check=$2 map=$3
"$check" "$lib" "$map"
symbols=$(nm -D --defined-only --demangle "$lib" | sed -e 's/^[0-9a-f]* [A-Za-z] //' -e 's/@.*//')
missing=0
need=(
  "Kstn::QX::Sdk::QuexwayCreator::CreateSingletonSdk()"
  "Kstn::QX::Sdk::QuexwayCreator::CreateSelector()"
)
for i in Kstn::QX::IQuexwayErrorBase Kstn::QX::Sdk::IQuexwaySdk Kstn::QX::Sdk::IQuexwaySocket Kstn::QX::Sdk::IQuexwaySelector; do
  short=${i##*::}
  need+=("vtable for $i" "typeinfo for $i" "$i::~$short()")
done
for s in "${need[@]}"; do
  grep -qxF "$s" <<<"$symbols" || { echo "missing export: $s"; missing=1; }
done
# The list is read whole before it is searched: grep -q stops at the first
# match, and nm, still writing, dies of SIGPIPE, which pipefail would turn
# into "not found".
undefined=$(nm -D --undefined-only "$lib")
if grep -q '__cxa_thread_atexit' <<<"$undefined"; then
  echo "a thread-local with a destructor: the library could not be unloaded"
  missing=1
fi
exit $missing

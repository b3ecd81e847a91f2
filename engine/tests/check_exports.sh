#!/bin/sh
# Checks that libcorinstl.so exports exactly the twenty-one Ci functions and no C++ internals.
set -eu
lib="$1"
expected="CiAbort CiExit CiGetRcntErrDetail CiGetRootErrDetail CiGetStatDetail CiInit CiPkgEnum
CiPkgGetData CiPkgGetInfo CiPkgGetVersion CiPkgInclude CiPkgLink CiPkgSetData CiPkgUnlink CiRegClbkRc
CiTrgChkUpdate CiTrgGetInfo CiTrgLink CiTrgList CiTrgUnlink CiTrgUpdate"
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
wanted=$(echo $expected | tr ' ' '\n' | sort)
if [ "$actual" != "$wanted" ]; then
  echo "exported symbols differ from the twenty-one Ci functions:"
  printf 'expected:\n%s\nactual:\n%s\n' "$wanted" "$actual"
  exit 1
fi
echo "libcorinstl.so exports exactly the twenty-one Ci functions"

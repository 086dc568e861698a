#!/bin/sh
# Says once, as a skipped CTest test, when the e2e tests cannot have network namespaces of
# their own and therefore share the machine's 127.0.0.1:8080, one program at a time.
if unshare --net true 2>/dev/null || unshare --user --map-root-user --net true 2>/dev/null; then
  echo "e2e tests run in network namespaces of their own"
  exit 0
fi
echo "e2e tests: no network namespace can be made here; they use the machine's 127.0.0.1:8080 one at a time"
exit 77

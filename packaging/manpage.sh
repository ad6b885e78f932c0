#!/usr/bin/env bash
# Writes a gzipped manual page that help2man generates from a program's own --help, so that the
# page and the program cannot drift apart.
#   manpage.sh PROGRAM COMMAND VERSION NAME-LINE INCLUDE-FILE OUTPUT
# The usage line is shown under COMMAND, the name the program is installed as: the viewer's
# parser calls itself "tessel", the simulator's shows the path it was started by.
set -euo pipefail
program=$1 command=$2 version=$3 name=$4 include=$5 out=$6

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/$command" <<SH
#!/usr/bin/env bash
set -o pipefail
"$program" "\$@" | sed '1,3s/^Usage: [^ ]*/Usage: $command/'
SH
chmod +x "$dir/$command"
PATH="$dir:$PATH" help2man --locale=C.UTF-8 --no-info --no-discard-stderr \
  --version-string="$version" --name="$name" --include="$include" --output="$dir/page" "$command"
gzip -9n <"$dir/page" >"$out"

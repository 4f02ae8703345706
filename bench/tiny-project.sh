#!/usr/bin/env bash
# Writes a make project of COUNT one-line C files into FOLDER: `make -C FOLDER` compiles
# each of them with `cc -c`, one object per file and nothing else, so that a build's time
# is the cost of starting its compiles.
#   bench/tiny-project.sh FOLDER COUNT
set -euo pipefail
folder=$1
count=$2
for i in $(seq "$count"); do
  echo "int f$i(void) { return $i; }" >"$folder/f$i.c"
done
cat >"$folder/Makefile" <<'MAKE'
objects := $(patsubst %.c,%.o,$(wildcard *.c))
all: $(objects)
%.o: %.c
	cc -c -o $@ $<
MAKE

#!/bin/sh
# An extractor that never ends: it and the child it starts must be ended.
echo $$ > "$1.pids"
sleep 600 &
echo $! >> "$1.pids"
wait

#!/bin/sh
# Makes, on the Linux side, the links the Windows logs test prunes beside
# under Wine: Wine makes no links of its own (CreateSymbolicLinkW claims
# success and makes nothing), but shows a Unix link to a folder as a
# reparse point. Made afresh before every run, since the test prunes here.
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir/real-logs" "$dir/logs" "$dir/outside/folder"
printf 'keep me' >"$dir/outside/secret.txt"
printf 'keep me too' >"$dir/outside/folder/inside.txt"
for day in 1 2 3 4 5; do printf old >"$dir/real-logs/supervisor-2025-03-0$day.log"; done
ln -s real-logs "$dir/linked-logs"
for day in 1 2 3; do printf old >"$dir/logs/supervisor-2025-03-0$day.log"; done
ln -s ../outside/secret.txt "$dir/logs/supervisor-2025-01-01.log"
ln -s ../outside/folder "$dir/logs/supervisor-2025-01-02.log"

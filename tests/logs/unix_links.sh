#!/bin/sh
# Makes, on the Linux side, the links the Windows logs test prunes beside
# under Wine: Wine makes no links of its own (CreateSymbolicLinkW claims
# success and makes nothing), but shows a Unix link to a folder as a
# reparse point. A link to a file it shows as the plain file it points to,
# and deleting it deletes that file, so there is none here. Made afresh
# before every run, since the test prunes here.
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir/real-logs" "$dir/logs" "$dir/outside/folder"
printf 'keep me' >"$dir/outside/folder/inside.txt"
for day in 1 2 3 4 5; do printf old >"$dir/real-logs/supervisor-2025-03-0$day.log"; done
ln -s real-logs "$dir/linked-logs"
for day in 1 2 3; do printf old >"$dir/logs/supervisor-2025-03-0$day.log"; done
ln -s ../outside/folder "$dir/logs/supervisor-2025-01-02.log"
# A day's log replaced by a link to a file outside, and one by a hard link
# to a file outside: neither is written through.
mkdir -p "$dir/file-links"
printf 'keep me' >"$dir/outside/target.log"
printf 'keep me' >"$dir/outside/hard.log"
ln -s ../outside/target.log "$dir/file-links/supervisor-2025-03-10.log"
ln "$dir/outside/hard.log" "$dir/file-links/agent-output-2025-03-10.log"
# A data folder every local user may write to.
mkdir -p "$dir/open-data"
chmod 0777 "$dir/open-data"

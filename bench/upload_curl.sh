#!/usr/bin/env bash
# Baseline of the upload benchmark: the same API driven by curl. One curl process sends every
# part (so it reuses its connection, as the program does), between one create and one complete.
# Usage: upload_curl.sh BASE_URL PARTS_DIR SIZE LOOKUP_ID TOKEN VERIFIER
set -euo pipefail
url=$1 parts=$2 size=$3 id=$4 token=$5 verifier=$6
session=$(curl -sS --fail -H 'Content-Type: application/json' -H 'Expect:' \
  --data "{\"id\":\"$id\",\"partSize\":8388608,\"size\":$size,\"verifier\":\"$verifier\"}" "$url/api/backups")
upload_id=$(sed -E 's/.*"uploadId":"([^"]*)".*/\1/' <<<"$session")
gen=$(sed -E 's/.*"gen":([0-9]+).*/\1/' <<<"$session")
args=()
n=0
for f in "$parts"/part-*; do
  n=$((n + 1))
  args+=(-T "$f" -o "$parts/reply-$n" "$url/api/backups/$id/parts/$n")
done
curl -sS --fail -H "Authorization: Bearer $token" -H "x-upload-id: $upload_id" \
  -H 'Content-Type: application/octet-stream' -H 'Expect:' "${args[@]}"
list=""
for i in $(seq 1 "$n"); do
  etag=$(sed -E 's/.*"etag":("([^"\\]|\\.)*").*/\1/' "$parts/reply-$i")
  list+="${list:+,}{\"etag\":$etag,\"n\":$i}"
done
curl -sS --fail -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data "{\"gen\":$gen,\"parts\":[$list],\"uploadId\":\"$upload_id\"}" "$url/api/backups/$id/complete"

#!/usr/bin/env bash
# protoc, a second implementation of the wire format, against the golden frames of the client
# protocol. Arguments: the protoc to use, the schema folder.
set -euo pipefail

protoc=$1
schema=$2
failures=0

hex_of() { od -An -tx1 -v | tr -d ' \n'; }

expect_equal() {  # what, expected, actual
  if [[ $2 == "$3" ]]; then
    echo "ok: $1"
  else
    echo "FAIL: $1"
    echo "  expected: $2"
    echo "  actual:   $3"
    failures=$((failures + 1))
  fi
}

encode() { "$protoc" -I"$schema" --encode=veltraxon.v1.Envelope veltraxon/v1/envelope.proto | hex_of; }
decode() { "$protoc" -I"$schema" --decode=veltraxon.v1.Envelope veltraxon/v1/envelope.proto; }

expect_equal 'encode create_fleet { name: "a" }' aa0103120161 \
  "$(printf 'create_fleet { name: "a" }' | encode)"
expect_equal 'encode an empty ward_info' 0a00 "$(printf 'ward_info {}' | encode)"
expect_equal 'encode a zone floor present at 0.0' d201052d00000000 \
  "$(printf 'create_zone { altitude_min_m: 0 }' | encode)"

expect_equal 'decode AA 01 03 12 01 61' "$(printf 'create_fleet {\n  name: "a"\n}')" \
  "$(printf '\xaa\x01\x03\x12\x01\x61' | decode)"
# The retired case number 29 is not part of the schema: protoc shows it as an unknown field.
expect_equal 'decode EA 01 00' '29: ""' "$(printf '\xea\x01\x00' | decode)"
# A string that is not UTF-8 makes the whole frame undecodable.
if printf '\xaa\x01\x03\x12\x01\xff' | decode >/dev/null 2>&1; then
  echo "FAIL: decode AA 01 03 12 01 FF was accepted"
  failures=$((failures + 1))
else
  echo "ok: decode AA 01 03 12 01 FF refused"
fi

exit $((failures > 0))

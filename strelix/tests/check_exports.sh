#!/bin/sh
# Fails unless every dynamic symbol that the library defines belongs to strelix::
# and the key parts of the interface are there.
set -eu
lib=$1
symbols=$(nm -D --defined-only -C "$lib" | sed 's/^[0-9a-f]* [A-Za-z] //')
stray=$(printf '%s\n' "$symbols" | grep -v -E '^(strelix::|typeinfo for strelix::|typeinfo name for strelix::|vtable for strelix::)' || true)
if [ -n "$stray" ]; then
  echo "symbols outside strelix:: exported from $lib:"
  printf '%s\n' "$stray"
  exit 1
fi
for wanted in 'strelix::PrivateKey::LoadOrGenerate' 'strelix::PeerStore::Load' 'strelix::WireMessage::Decode' \
              'strelix::ErrorForCode' 'typeinfo for strelix::Error' 'strelix::Client::Connect' \
              'strelix::Client::Send' 'strelix::PairCode::QrCodeUrl'; do
  if ! printf '%s\n' "$symbols" | grep -q -F "$wanted"; then
    echo "missing export: $wanted"
    exit 1
  fi
done
if printf '%s\n' "$symbols" | grep -q -E 'veltraxon|strelix::noise::'; then
  echo "internal symbols exported"
  exit 1
fi
echo "exports ok: $(printf '%s\n' "$symbols" | wc -l) symbols"

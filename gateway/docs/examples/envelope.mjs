// What the examples share: the packages `ws` and `protobufjs`, and the client protocol's schema,
// read from proto/ at run time (no generated code is needed). Every frame, in both directions, is
// one veltraxon.v1.Envelope.
//
//   const { WebSocket, encode, decode } = loadClientKit('my_client');
//   ws.send(encode({ command: { commandId: 'c-1', wardId: 'sitl-1', land: {} } }));
//   const envelope = decode(data);   // a plain object; envelope.payload names the case that is set
//
// The packages are taken from tests/node_modules (`scripts/setup node` installs them). A client
// of your own installs both and imports them by name.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('../../../', import.meta.url));

// Enums as their names, 64-bit numbers as numbers, absent scalars as their defaults (0, false,
// ''), absent sub-messages as null, and `payload` naming the case that is set.
export const AS_OBJECT = { enums: String, longs: Number, defaults: true, oneofs: true };

// The packages and the schema. Without the node modules it says what to run, as `program`, and
// ends the process with status 1.
export function loadClientKit(program) {
  const require = createRequire(path.join(repo, 'tests', 'package.json'));
  let protobuf;
  let WebSocket;
  try {
    protobuf = require('protobufjs');
    WebSocket = require('ws');
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    console.error(`${program}: the node modules of tests/ are missing: run scripts/setup node first`);
    process.exit(1);
  }
  const root = new protobuf.Root();
  root.resolvePath = (_origin, target) => path.join(repo, 'proto', target);
  root.loadSync('veltraxon/v1/envelope.proto');
  root.resolveAll();
  const Envelope = root.lookupType('veltraxon.v1.Envelope');

  // protobufjs checks enum values as numbers only, and fromObject turns a name it does not know
  // into the enum's default without a word. Names are what decode gives and what the guides
  // write, so they are looked up here: a known one becomes its number, any other is an error.
  function withEnumNumbers(type, object, where) {
    if (object === null || typeof object !== 'object' || Array.isArray(object)) return object;
    const copy = { ...object };
    for (const field of type.fieldsArray) {
      const value = copy[field.name];
      if (value === undefined || value === null) continue;
      const at = `${where}${field.name}`;
      const convert = (item) => {
        if (field.resolvedType instanceof protobuf.Enum && typeof item === 'string') {
          const number = field.resolvedType.values[item];
          if (number === undefined) throw new Error(`bad envelope: ${at}: ${field.resolvedType.fullName.slice(1)} has no value '${item}'`);
          return number;
        }
        if (field.resolvedType instanceof protobuf.Type) return withEnumNumbers(field.resolvedType, item, `${at}.`);
        return item;
      };
      if (field.map) {
        copy[field.name] = Object.fromEntries(Object.entries(value).map(([key, item]) => [key, convert(item)]));
      } else {
        copy[field.name] = field.repeated && Array.isArray(value) ? value.map(convert) : convert(value);
      }
    }
    return copy;
  }

  // The frame for an envelope written as a plain object (field names in lowerCamelCase, enum
  // values by name or number); throws "bad envelope: …" when it does not fit the schema.
  function encode(object) {
    const numbered = withEnumNumbers(Envelope, object, '');
    const error = Envelope.verify(numbered);
    if (error) throw new Error(`bad envelope: ${error}`);
    return Envelope.encode(Envelope.fromObject(numbered)).finish();
  }

  function decode(data) {
    return Envelope.toObject(Envelope.decode(data), AS_OBJECT);
  }

  return { WebSocket, Envelope, encode, decode };
}

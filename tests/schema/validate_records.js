// Validates record lines against the schemas of a folder with Ajv, a JSON
// Schema validator independent of this project, in strict mode for draft
// 2020-12.
//
//   node validate_records.js SCHEMA_DIR [LOG_FILE...]
//   node validate_records.js --schemas-only SCHEMA_DIR...
//
// Every <type>.schema.json of SCHEMA_DIR is registered under its $id (so the
// schemas may refer to each other) and compiled in strict mode: an unknown
// keyword, or a keyword that cannot apply to the type it sits beside, fails
// the run (exit 2) before any line is read. Then every line of every log file
// is validated against the schema its "type" names. Prints one JSON object:
// {"schemas": [type...], "files": {file: {type: lines}}, "errors": [text...]}
// (at most 200 errors) and exits 1 when a line failed. With --schemas-only it
// compiles each folder and prints {folder: null, or the error}, exit 0.
//
// Ajv comes from NODE_PATH (build/node/node_modules once scripts/test has
// installed it).
"use strict";

const fs = require("fs");
const path = require("path");
const Ajv2020 = require("ajv/dist/2020");

const MAX_ERRORS = 200;

function loadSchemas(dir) {
  // strict: unknown keywords, ignored keywords, keywords that cannot apply
  // to their type and required members no "properties" names are errors.
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  const files = fs.readdirSync(dir).filter((f) => f.endsWith(".schema.json")).sort();
  const schemas = files.map((f) => ({ file: f, schema: JSON.parse(fs.readFileSync(path.join(dir, f), "utf8")) }));
  for (const { schema } of schemas) ajv.addSchema(schema);
  const validators = new Map();
  for (const { file, schema } of schemas) {
    const type = file.slice(0, -".schema.json".length);
    if (schema.title !== type) throw new Error(`${file}: title ${JSON.stringify(schema.title)} is not ${type}`);
    validators.set(type, ajv.getSchema(schema.$id));
  }
  return { ajv, validators };
}

function main(argv) {
  if (argv.length < 1 || (argv[0] === "--schemas-only" && argv.length < 2)) {
    process.stderr.write("usage: node validate_records.js SCHEMA_DIR [LOG_FILE...]\n" +
                         "       node validate_records.js --schemas-only SCHEMA_DIR...\n");
    return 2;
  }
  if (argv[0] === "--schemas-only") {
    const out = {};
    for (const dir of argv.slice(1)) {
      try {
        loadSchemas(dir);
        out[dir] = null;
      } catch (e) {
        out[dir] = String(e.message || e);
      }
    }
    process.stdout.write(JSON.stringify(out) + "\n");
    return 0;
  }
  let loaded;
  try {
    loaded = loadSchemas(argv[0]);
  } catch (e) {
    process.stdout.write(JSON.stringify({ schema_error: String(e.message || e) }) + "\n");
    return 2;
  }
  const { ajv, validators } = loaded;
  const out = { schemas: [...validators.keys()], files: {}, errors: [] };
  let failed = 0;
  const fail = (text) => {
    failed++;
    if (out.errors.length < MAX_ERRORS) out.errors.push(text);
  };
  for (const file of argv.slice(1)) {
    const counts = (out.files[file] = {});
    const text = fs.readFileSync(file, "utf8");
    const lines = text.split("\n");
    if (lines[lines.length - 1] !== "") fail(`${file}: does not end with a line feed`);
    lines.pop();
    lines.forEach((line, i) => {
      const where = `${path.basename(file)}:${i + 1}`;
      let record;
      try {
        record = JSON.parse(line);
      } catch (e) {
        return fail(`${where}: not JSON: ${e.message}`);
      }
      const type = record !== null && typeof record === "object" ? record.type : undefined;
      counts[type] = (counts[type] || 0) + 1;
      const validate = validators.get(type);
      if (!validate) return fail(`${where}: no schema for record type ${JSON.stringify(type)}`);
      if (!validate(record)) fail(`${where}: ${ajv.errorsText(validate.errors, { dataVar: type })}`);
    });
  }
  out.failed = failed;
  process.stdout.write(JSON.stringify(out) + "\n");
  return failed ? 1 : 0;
}

process.exitCode = main(process.argv.slice(2));

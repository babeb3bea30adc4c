// Runs SQL files in one in-memory DuckDB database, in the folder given, and
// prints the rows of each file's last statement as one JSON object keyed by
// file name. Usage: node run_duckdb.js <install dir> <work dir> <file.sql>...
"use strict";
const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

async function main() {
  const [installDir, workDir, ...files] = process.argv.slice(2);
  const duckdb = createRequire(path.join(installDir, "package.json"))("@duckdb/node-api");
  process.chdir(workDir);
  const instance = await duckdb.DuckDBInstance.create(":memory:");
  const conn = await instance.connect();
  const out = {};
  for (const file of files) {
    const text = fs.readFileSync(file, "utf8");
    // Statements end with a semicolon at the end of a line.
    const statements = text.split(/;\s*$/m).map((s) => s.trim())
      .filter((s) => s.split("\n").some((line) => line.trim() && !line.trim().startsWith("--")));
    let rows = [];
    for (const sql of statements) {
      const reader = await conn.runAndReadAll(sql);
      rows = reader.getRowObjectsJson();
    }
    out[path.basename(file)] = rows;
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => {
  process.stderr.write(`run_duckdb: ${e && e.message ? e.message : e}\n`);
  process.exit(1);
});

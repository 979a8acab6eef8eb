// Runs the browser test files (arguments as node --test takes them) with
// one Chromium for the whole run instead of one per file: each file
// connects to it and opens only contexts of its own.
"use strict";

const { spawn } = require("node:child_process");
const { chromium } = require("playwright-core");
const { chromiumLaunchOptions } = require("./harness.js");

async function main() {
    const server = await chromium.launchServer({ ...chromiumLaunchOptions(), host: "127.0.0.1" });
    const tests = spawn(process.execPath, ["--test", ...process.argv.slice(2)], {
        stdio: "inherit", env: { ...process.env, QM_BROWSER_ENDPOINT: server.wsEndpoint() },
    });
    for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => tests.kill(signal));
    const how = await new Promise((resolve) => tests.once("exit", (code, signal) => resolve({ code, signal })));
    await server.close();
    if (how.signal) console.error(`run_tests: the test runner ended by ${how.signal}`);
    process.exitCode = how.code === null ? 1 : how.code;
}

main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
});

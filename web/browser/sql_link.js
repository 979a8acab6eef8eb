// One long-lived isql-fb attached to a host's database, so that a test's
// query costs milliseconds instead of a client's start and log-on. The
// tests ask synchronously, so the harness talks to it through two named
// pipes it reads and writes with blocking calls. Each query runs in a
// transaction of its own, begun after the one before it was committed:
// it sees what the host committed up to then, and what it writes is
// committed before the answer returns, as when each query had its own
// client.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn, execFileSync } = require("node:child_process");

class SqlLink {
    // database: "localhost:/path/file.fdb"; the account logs on as isql's -u/-p.
    constructor(database, account) {
        this.folder = fs.mkdtempSync(path.join(os.tmpdir(), "qmsql-"));
        const input = path.join(this.folder, "input");
        const output = path.join(this.folder, "output");
        this.errorFile = path.join(this.folder, "errors");
        execFileSync("mkfifo", [input, output]);
        // isql's output goes through stdio, block-buffered into a pipe:
        // stdbuf makes it unbuffered, so an answer arrives whole.
        this.child = spawn("/bin/sh", ["-c", 'exec stdbuf -o0 isql-fb -q -u "$1" -p "$2" "$3" <"$4" >"$5" 2>"$6"',
            "sh", account.user, account.password, database, input, output, this.errorFile], { stdio: "ignore" });
        this.exited = new Promise((resolve) => this.child.once("exit", resolve));
        // The shell opens the input first, then the output: the same order
        // here, each open waiting for the other side.
        this.input = fs.openSync(input, "w");
        this.output = fs.openSync(output, "r");
        this.pending = "";
        this.errorsSeen = 0;
        this.answers = 0;
        this.query("set list on");
    }

    // What isql prints for sql (statements separated by ";\n"), as a client
    // of its own would print it; throws with isql's message when a
    // statement failed.
    query(sql) {
        const mark = `qm-answer-${++this.answers}`;
        // All of the input goes before the answer is read: a long input
        // (beyond a pipe's 64 KB) is fine while its statements answer little,
        // as the tests' long inserts do.
        fs.writeSync(this.input, `commit;\n${sql};\ncommit;\nselect '${mark}' as QM_END from rdb$database;\n`);
        // The mark's record, with the two blank lines that end a select.
        const end = new RegExp(`^QM_END +${mark}\n\n\n`, "m");
        const chunk = Buffer.alloc(65536);
        let found;
        while (!(found = end.exec(this.pending))) {
            const read = fs.readSync(this.output, chunk, 0, chunk.length, null);
            if (read === 0) throw new Error("isql-fb ended: " + this.newErrors());
            this.pending += chunk.toString("utf8", 0, read);
        }
        // The mark's record starts with the blank line isql puts before each.
        const answer = this.pending.slice(0, found.index).replace(/\n$/, "");
        this.pending = this.pending.slice(found.index + found[0].length);
        const errors = this.newErrors();
        if (errors) throw new Error(`isql-fb: ${errors}\n(for: ${sql})`);
        return answer;
    }

    newErrors() {
        const errors = fs.readFileSync(this.errorFile, "utf8");
        const fresh = errors.slice(this.errorsSeen);
        this.errorsSeen = errors.length;
        return fresh;
    }

    // Ends isql (at the end of its input it commits and detaches) and
    // resolves once it has.
    async close() {
        if (this.input === null) return;
        fs.closeSync(this.input);
        this.input = null;
        await this.exited;
        fs.closeSync(this.output);
        fs.rmSync(this.folder, { recursive: true, force: true });
    }
}

module.exports = { SqlLink };

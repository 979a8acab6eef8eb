// Storing and reading back 1,000 messages of 20 KB through the real Firebird
// server: our store side by side with a floor that does the same durable work
// straight over the client layer, with one transaction per message and
// statements prepared once. ours_to_floor is the ratio of the two rates.
// Needs ISC_USER, ISC_PASSWORD and QM_TEST_DB_DIR as the tests do; the
// benchmark makes a fresh database of its own there.
#include "database/connection/SmtpDB.h"
#include "database/fb/FbBlob.h"
#include "database/fb/FbStatement.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Messages.h"
#include "database/schema/DefaultRows.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/Utils.h"
#include "foundation/mail/AttachmentSplit.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 1000;

// A fresh database in QM_TEST_DB_DIR and an installation root under /tmp.
class BenchDatabase {
public:
    explicit BenchDatabase(const std::string& stem) {
        const char* dir = std::getenv("QM_TEST_DB_DIR");
        if (!dir || !std::getenv("ISC_USER") || !std::getenv("ISC_PASSWORD")) return;
        const std::string name = stem + std::to_string(getpid());
        root_ = fs::temp_directory_path() / name;
        fs::create_directories(root_ / "App");
        folder_ = std::string(dir) + "/" + name;
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::all);
        const std::string conf = (root_ / "quillmere.conf").string();
        const bool own = std::getenv("QM_TEST_DB_USER") && std::getenv("QM_TEST_DB_PASSWORD");
        std::ofstream(conf) << "[Quillmere]\nDBPath=" << folder_
                            << "\nDBUser=" << std::getenv(own ? "QM_TEST_DB_USER" : "ISC_USER")
                            << "\nDBPassword=" << std::getenv(own ? "QM_TEST_DB_PASSWORD" : "ISC_PASSWORD") << "\n";
        setenv("QUILLMERE_CONFIG", conf.c_str(), 1);
        SetInstallRoot(root_.string() + "/");
        ResetDatabasePath();
        // A missing database is created with the schema alone: storing
        // messages needs no system rules.
        RegisterSchemaDefaults({});
        ok_ = OpenDatabase(db_);
    }
    ~BenchDatabase() {
        CloseDatabase(db_);
        if (db_.Handle()) {
            try {
                db_.Handle()->Connect();
                db_.Handle()->Drop();
            } catch (...) {
            }
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::remove_all(folder_, ec);
        ResetDatabasePath();
    }
    bool Ok() const { return ok_; }
    CSmtpDB& Db() { return db_; }
    std::string Root() const { return root_.string() + "/"; }
    // The store's default Attachments folder under the installation root.
    std::string Attachments() const { return Root() + "Attachments/"; }

private:
    fs::path root_;
    std::string folder_;
    CSmtpDB db_;
    bool ok_ = false;
};

// A 20 KB message: a text part and a 16 KB attachment (moved out to a file).
std::string Message20k() {
    std::string m =
        "From: a@example.com\r\nTo: b@example.org\r\nSubject: bench\r\n"
        "Content-Type: multipart/mixed; boundary=bb\r\n\r\n--bb\r\n"
        "Content-Type: text/plain\r\n\r\n";
    for (int i = 0; i < 40; ++i) m += std::string(76, 't') + "\r\n";
    m += "--bb\r\nContent-Type: application/octet-stream\r\n\r\n";
    while (m.size() < 20 * 1024 - 10) m += std::string(76, 'B') + "\r\n";
    return m + "--bb--\r\n";
}

bool FileHolds(const std::string& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return read == text;
}

// The record each side stores for a message.
MessageRecord Record(const std::string& queueFile) {
    MessageRecord r;
    r.state = kMsgQueued;
    r.mailfrom = "alice@example.com";
    r.fromuser = "alice";
    r.fromdomain = "example.com";
    r.rcptto = "b@example.org";
    r.subject = "bench";
    r.ip = "192.0.2.1";
    r.destination = "D:example.org";
    r.datetime = fb::Timestamp::NowUtc();
    r.messageFile = queueFile;
    return r;
}

// The least work that leaves the same rows and files behind: the message's
// large part moved to a file, then the transcript id, the body, its
// attachment row and the messages row in one transaction on statements
// prepared once; reading back joins the body and its parts into a file.
class FloorStore {
public:
    FloorStore(fb::Database& db, std::string attachments)
        : db_(db),
          attachments_(std::move(attachments)),
          write_(db),
          read_(db, fb::Transaction::Access::ReadOnly),
          logId_(db, write_),
          body_(db, write_),
          attachment_(db, write_),
          row_(db, write_),
          readBody_(db, read_),
          readNames_(db, read_) {
        write_.Start();
        logId_.Prepare("select gen_id(GEN_messagelogs, 1) from rdb$database");
        body_.Prepare("execute procedure insert_messagebody(?)");
        attachment_.Prepare("execute procedure insert_attachment(?,?)");
        row_.Prepare("execute procedure insert_messages(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        write_.Commit();
        read_.Start();
        readBody_.Prepare("select txt from messagebodies where id=?");
        readNames_.Prepare("select filename from attachments where msgbodyid=? order by id");
        read_.Commit();
    }

    // The new body id; 0 on failure.
    std::int64_t Store(const MessageRecord& r) {
        std::vector<std::string> names;
        if (!StripAttachments(r.messageFile, names, attachments_)) return 0;
        write_.Start();
        logId_.Execute();
        const std::int64_t logId = logId_.Fetch() ? logId_.GetInt64(1) : 0;
        while (logId_.Fetch()) {
        }
        fb::Blob blob(db_, write_);
        if (!qm::ReadFileToStream(r.messageFile, blob)) return 0;
        body_.Set(1, blob.Id());
        body_.Execute();
        const std::int64_t bodyId = body_.GetInt64(1);
        for (const auto& name : names) {
            attachment_.Set(1, bodyId);
            attachment_.Set(2, name);
            attachment_.Execute();
        }
        const std::int64_t none = 0;
        BindRow(r, logId, bodyId, none);
        row_.Execute();
        write_.Commit();
        std::remove(r.messageFile.c_str());
        return bodyId;
    }

    bool ReadBack(std::int64_t bodyId, const std::string& path) {
        read_.Start();
        readBody_.Set(1, bodyId);
        readBody_.Execute();
        if (!readBody_.Fetch()) return false;
        fb::Blob blob(db_, read_);
        if (!qm::WriteStreamToFile(path, blob, readBody_.GetBlobId(1))) return false;
        while (readBody_.Fetch()) {
        }
        std::vector<std::string> names;
        readNames_.Set(1, bodyId);
        readNames_.Execute();
        while (readNames_.Fetch()) names.push_back(readNames_.GetString(1));
        read_.Commit();
        return names.empty() || RejoinAttachments(path, names, attachments_);
    }

private:
    void BindRow(const MessageRecord& r, std::int64_t logId, std::int64_t bodyId, std::int64_t none) {
        int i = 0;
        row_.Set(++i, none); // todomainid
        row_.Set(++i, none); // touserid
        row_.Set(++i, none); // fromdomainid
        row_.Set(++i, none); // fromuserid
        row_.Set(++i, r.state);
        row_.Set(++i, r.scriptid);
        row_.Set(++i, StoredNumber(r.reason));
        row_.Set(++i, StoredNumber(r.bayes));
        row_.Set(++i, r.score);
        row_.Set(++i, r.datetime);
        row_.Set(++i, r.filesize);
        row_.Set(++i, r.mailfrom);
        row_.Set(++i, r.rcptto);
        row_.Set(++i, r.fromuser);
        row_.Set(++i, r.fromdomain);
        row_.Set(++i, r.subject);
        row_.Set(++i, r.virusname);
        row_.Set(++i, r.ip);
        row_.Set(++i, logId);
        row_.Set(++i, StoredNumber(r.quarant));
        row_.Set(++i, r.destination);
        row_.Set(++i, bodyId);
        row_.Set(++i, r.attempts);
        row_.Set(++i, r.retryat);
    }

    fb::Database& db_;
    std::string attachments_;
    fb::Transaction write_;
    fb::Transaction read_;
    fb::Statement logId_, body_, attachment_, row_, readBody_, readNames_;
};

// One message stored and read back by a side; false on failure.
using Side = std::function<bool(const std::string& queueFile, const std::string& outFile)>;

// Both sides take turns in blocks on one fresh database, so that a change
// of the machine's load between them does not pass for a difference; the
// side that goes first changes from block to block.
void BM_StoreAndReadBackSideBySide(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBlocks = 10;
    BenchDatabase bench("qmbench");
    if (!bench.Ok()) {
        state.SkipWithError("no Firebird test server configured");
        return;
    }
    try {
        FloorStore floor(*bench.Db().Handle(), bench.Attachments());
        const Side ours = [&](const std::string& queueFile, const std::string& outFile) {
            MessageRecord r = Record(queueFile);
            return WriteMessage(r, bench.Db(), true, false) && ReadMsgBodyToFile(bench.Db(), r.msgbodyid, outFile);
        };
        const Side least = [&](const std::string& queueFile, const std::string& outFile) {
            const std::int64_t bodyId = floor.Store(Record(queueFile));
            return bodyId != 0 && floor.ReadBack(bodyId, outFile);
        };
        const std::string message = Message20k();
        const std::string queueFile = bench.Root() + "QM000000001.MSG";
        const std::string outFile = bench.Root() + "out.msg";
        Clock::duration spent[2] = {};
        auto block = [&](int side) {
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < kMessages / kBlocks; ++i) {
                std::ofstream(queueFile, std::ios::binary | std::ios::trunc) << message;
                if (!(side == 0 ? ours : least)(queueFile, outFile) || !FileHolds(outFile, message)) return false;
            }
            spent[side] += Clock::now() - start;
            return true;
        };
        for (auto _ : state) {
            for (int b = 0; b < kBlocks; ++b) {
                const int first = b % 2;
                if (!block(first) || !block(1 - first)) {
                    state.SkipWithError("store or read back failed");
                    return;
                }
            }
        }
        const auto rate = [](Clock::duration d) { return kMessages / std::chrono::duration<double>(d).count(); };
        state.counters["ours_per_second"] = rate(spent[0]);
        state.counters["floor_per_second"] = rate(spent[1]);
        state.counters["ours_to_floor"] = rate(spent[0]) / rate(spent[1]);
    } catch (const fb::Exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_StoreAndReadBackSideBySide)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

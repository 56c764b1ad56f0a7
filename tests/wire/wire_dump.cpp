// Writes, one line each, every blob that the plugin hands over and that the
// host stand-in builds for it (filter lists, date texts inside the records)
// on a fixed set of databases, senders and growth failures: "label length
// hex", or a hash for blobs over 1 MiB. Its first line names the file that
// provides blobmsg_add_field to the process. Built twice, against real
// libubox and against our layer, it makes the same calls in both, so that
// the two outputs must be the same, byte for byte.
//   wire_dump DIRECTORY > output
#include <dlfcn.h>
#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jx_blobmsg.h"
#include "jx_host.h"
#include "opcua_schema.h"
#include "scope_guards.h"

namespace {

// Fails the k-th growth of a plugin buffer while armed (0: none); counts
// the failures injected.
long fail_at = 0, growths = 0, injected = 0;

}  // namespace

extern "C" int jx_test_blob_grow_fails(void) {
    if (fail_at == 0 || ++growths != fail_at) return 0;
    ++injected;
    return 1;
}

namespace {

constexpr size_t kHexUpTo = 1 << 20;

void print_bytes(const std::string &label, const uint8_t *p, size_t len) {
    std::printf("%s %zu ", label.c_str(), len);
    if (len > kHexUpTo) {
        uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
        for (size_t i = 0; i < len; i++) h = (h ^ p[i]) * 0x100000001b3ull;
        std::printf("fnv1a:%016" PRIx64 "\n", h);
        return;
    }
    for (size_t i = 0; i < len; i++) std::printf("%02x", p[i]);
    std::printf("\n");
}

// A deterministic byte source, the same in every build.
uint32_t next_random(uint32_t *state) {
    *state = *state * 1103515245u + 12345u;
    return *state >> 8;
}

bool exec(sqlite3 *db, const std::string &sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
    std::fprintf(stderr, "wire_dump: %s\n", err ? err : "?");
    sqlite3_free(err);
    return false;
}

// A database of `count` records from make(i, time, name, size, data).
using RecordMaker = std::function<void(int i, int64_t *time, std::string *name, bool *null_name, int *size,
                                       std::vector<uint8_t> *data, bool *null_data)>;

bool make_db(const std::string &path, int count, const RecordMaker &make) {
    std::remove(path.c_str());
    sqlite3 *opened = nullptr;
    bool ok = sqlite3_open(path.c_str(), &opened) == SQLITE_OK;
    jx::test::Connection db(opened);
    ok = ok && exec(db.get(), std::string(jx::test::kOpcuaSchema) + "BEGIN;");
    sqlite3_stmt *prepared = nullptr;
    ok = ok && sqlite3_prepare_v2(db.get(), "INSERT INTO opcua_data(time, name, size, data) VALUES(?, ?, ?, ?)", -1,
                                  &prepared, nullptr) == SQLITE_OK;
    jx::test::Stmt insert(prepared);
    sqlite3_stmt *ins = insert.get();
    for (int i = 0; ok && i < count; i++) {
        int64_t time = 0;
        std::string name;
        bool null_name = false, null_data = false;
        int size = 0;
        std::vector<uint8_t> data;
        make(i, &time, &name, &null_name, &size, &data, &null_data);
        sqlite3_bind_int64(ins, 1, time);
        if (null_name) {
            sqlite3_bind_null(ins, 2);
        } else {
            sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        }
        sqlite3_bind_int(ins, 3, size);
        if (null_data) {
            sqlite3_bind_null(ins, 4);
        } else {
            sqlite3_bind_blob(ins, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        }
        ok = sqlite3_step(ins) == SQLITE_DONE && sqlite3_reset(ins) == SQLITE_OK;
    }
    return ok && exec(db.get(), "COMMIT;");
}

// Every kind of column value the records can carry.
void varied(int i, int64_t *time, std::string *name, bool *null_name, int *size, std::vector<uint8_t> *data,
            bool *null_data) {
    static const int64_t times[] = {1700000000, 0, -1, 4102444799, 951782400, 1234567890123};
    static const char *const names[] = {"temp_in", "", "t\xc3\xa9mp\"\\\n", "a", "abcd", "abcde"};
    uint32_t state = static_cast<uint32_t>(i) * 7919u + 1u;
    *time = times[i % 6] + i;
    *null_name = i % 11 == 5;
    *name = i % 13 == 7 ? std::string(300 + static_cast<size_t>(i), 'n') : names[i % 6];
    *null_data = i % 9 == 4;
    size_t len = next_random(&state) % (i % 10 == 3 ? 5000 : 70);
    for (size_t k = 0; k < len; k++) data->push_back(static_cast<uint8_t>(next_random(&state)));
    int sizes[] = {static_cast<int>(len), static_cast<int>(len) + 9, -3, 0, static_cast<int>(len) / 2};
    *size = sizes[i % 5];
}

// Records of 60 KB: a batch of many growths.
void large(int i, int64_t *time, std::string *name, bool *, int *size, std::vector<uint8_t> *data, bool *) {
    *time = 1700000000 + i;
    *name = "large" + std::to_string(i);
    data->assign(60000 + static_cast<size_t>(i), static_cast<uint8_t>(i));
    *size = static_cast<int>(data->size());
}

// 269 records whose first 267 would end at exactly 16 MiB: the batch stops
// one record short of it.
void edge(int i, int64_t *time, std::string *name, bool *, int *size, std::vector<uint8_t> *data, bool *) {
    *time = 1700000000;
    std::string number = std::to_string(i + 1);
    *name = "r" + std::string(3 - number.size(), '0') + number;
    data->assign(62668, static_cast<uint8_t>(i));
    *size = 62668;
}

using Options = std::vector<std::pair<std::string, std::string>>;

// Each sender has its own progress in the database.
std::unique_ptr<jx::host::Instance> sender(const jx::host::Plugin &plugin, const std::string &id, const std::string &db,
                                           const Options &options) {
    auto inst = std::make_unique<jx::host::Instance>(plugin, id);
    std::string error;
    bool ok = inst->set("opcua_db", db, &error);
    for (const auto &o : options) ok = ok && inst->set(o.first, o.second, &error);
    if (!ok || inst->format() != 0) std::fprintf(stderr, "wire_dump: %s\n", error.c_str());
    return inst;
}

// The blobs of one call, and its result.
void dump_call(const std::string &label, jx::host::Instance &inst) {
    inst.delivered.clear();
    int result = inst.routine();
    std::printf("%s result %d\n", label.c_str(), result);
    for (size_t i = 0; i < inst.delivered.size(); i++)
        print_bytes(label + " blob" + std::to_string(i), inst.delivered[i].data(), inst.delivered[i].size());
}

// Calls until nothing comes, confirming each delivery.
void drain(const std::string &label, jx::host::Instance &inst) {
    for (int call = 0; call < 10000; call++) {
        dump_call(label + " call" + std::to_string(call), inst);
        if (inst.delivered.empty()) return;
        inst.status(0);
    }
}

// The host's copies of the list options it was given.
void dump_lists(const std::string &label, jx::host::Instance &inst) {
    jx_option_block *block = inst.raw()->options;
    for (uint32_t i = 0; i < block->count; i++) {
        const jx_option &o = block->options[i];
        if (o.type == JX_OPTION_LIST && o.value.list)
            print_bytes(label + " " + o.name, reinterpret_cast<const uint8_t *>(o.value.list),
                        blob_raw_len(o.value.list));
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wire_dump DIRECTORY\n");
        return 2;
    }
    jx::host::log_set_stderr_level(jx::host::kLogQuiet);
    Dl_info where{};
    void *add_field = dlsym(RTLD_DEFAULT, "blobmsg_add_field");
    if (!add_field || !dladdr(add_field, &where) || !where.dli_fname) return 1;
    std::printf("blobmsg_add_field from %s\n", where.dli_fname);

    std::string error;
    const jx::host::Plugin *plugin = jx::host::load_plugin(JX_PLUGIN_PATH, &error);
    if (!plugin) {
        std::fprintf(stderr, "wire_dump: %s\n", error.c_str());
        return 1;
    }
    std::string dir = argv[1];
    std::string varied_db = dir + "/varied.db", large_db = dir + "/large.db", edge_db = dir + "/edge.db";
    if (!make_db(varied_db, 150, varied) || !make_db(large_db, 40, large) || !make_db(edge_db, 269, edge)) return 1;

    const struct {
        const char *label;
        const std::string &db;
        Options options;
    } runs[] = {
        {"array", varied_db, {{"opcua_segments", "64"}}},
        {"object", varied_db, {{"opcua_object", "1"}}},
        {"filtered",
         varied_db,
         {{"opcua_segments", "7"},
          {"opcua_filter", "name"},
          {"opcua_filter_name", "temp%"},
          {"opcua_filter_name", "a"},
          {"opcua_filter_name", std::string(300, 'n') + "%"}}},
        {"inverted",
         varied_db,
         {{"opcua_segments", "512"},
          {"opcua_filter", "name"},
          {"opcua_filter_name", ""},
          {"opcua_filter_name", "%e%"},
          {"opcua_filter_invert", "1"}}},
        {"large", large_db, {{"opcua_segments", "512"}}},
        {"edge", edge_db, {{"opcua_segments", "512"}}},
    };
    for (const auto &run : runs) {
        auto inst = sender(*plugin, run.label, run.db, run.options);
        dump_lists(run.label, *inst);
        drain(run.label, *inst);
        inst->teardown();
    }

    // The k-th growth of a call fails, for every k the call reaches: what
    // is handed over after the rollback.
    for (const auto &db : {varied_db, large_db}) {
        for (long k = 1;; k++) {
            auto inst = sender(*plugin, "never-confirmed", db, {{"opcua_segments", "100"}});
            fail_at = k;
            growths = 0;
            long before = injected;
            dump_call("fail" + std::to_string(k) + (db == large_db ? " large" : " varied"), *inst);
            fail_at = 0;
            inst->teardown();
            if (injected == before) break;
        }
    }
    std::printf("growth failures injected: %ld\n", injected);
    return injected > 0 ? 0 : 1;
}

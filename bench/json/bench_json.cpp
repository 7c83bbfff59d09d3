/*
 * Parse and write throughput of the Nuvrek JSON model beside cJSON and RapidJSON on (a) a set of
 * protocol-header-sized objects and (b) one document of about 1 MB. Reports MB/s and the ratio to
 * cJSON; each figure is the median of several timed rounds, in which the libraries take turns.
 * Then (c) scaling: each shape of document at n, 2n and 4n, with the heap-mode parse, free and write
 * times, the ratio of each time to the one at half the size (2.0 is linear), the parse rate against
 * cJSON's and the heap the tree holds per byte of text.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "data/json.h"

namespace {

std::atomic<size_t> g_nSink;

std::vector<std::string> MakeHeaders() {
    std::vector<std::string> headers;
    const char *aTypes[] = {"data", "resize", "ping", "file", "auth"};
    for (int i = 0; i < 2000; i++) {
        char sBuf[256];
        snprintf(sBuf, sizeof(sBuf),
                 "{\"type\":\"%s\",\"sid\":\"%08x-%04x\",\"counter\":%d,\"cols\":%d,\"rows\":%d,"
                 "\"ok\":%s,\"ts\":%d.%03d}",
                 aTypes[i % 5], 0x5a17c0de + i, i & 0xFFFF, i * 7, 80 + i % 40, 24 + i % 10,
                 i % 2 ? "true" : "false", 1700000000 + i, i % 1000);
        headers.emplace_back(sBuf);
    }
    return headers;
}

std::string MakeDocument() {
    std::string doc = "{\"devices\":[";
    for (int i = 0; doc.size() < 1000000; i++) {
        char sBuf[512];
        snprintf(sBuf, sizeof(sBuf),
                 "%s{\"id\":\"device-%06d\",\"name\":\"Machine \\\"%d\\\" at desk\\t%d\",\"port\":%d,"
                 "\"load\":%d.%02d,\"enabled\":%s,\"tags\":[\"office\",\"floor-%d\",null],"
                 "\"ice\":{\"urls\":\"turn:relay.example:3478\",\"user\":\"u%d\",\"ttl\":%d}}",
                 i ? "," : "", i, i, i % 7, 1024 + i % 50000, i % 100, i % 97, i % 3 ? "true" : "false",
                 i % 12, i, 3600 + i);
        doc += sBuf;
    }
    doc += "],\"version\":\"2.8.25\"}";
    return doc;
}

/* MB/s of one run of fn repeated until it has taken at least 60 ms. */
double RateOnce(size_t nBytes, const std::function<void()> &fn) {
    size_t nRuns = 0;
    auto start = std::chrono::steady_clock::now();
    double fSeconds = 0;
    do {
        fn();
        nRuns++;
        fSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (fSeconds < 0.06);
    return (double)nBytes * (double)nRuns / fSeconds / 1e6;
}

/* The middle one of the samples (the mean of the two middle ones for an even count). */
double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    if (n == 0) return 0;
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

/* Median rate of each function over the rounds. The functions take turns within every round, so a
 * burst of load on a shared machine slows all of them alike rather than whichever ran during it,
 * and the ratios stay comparable; the median, unlike the best round, is what a run usually gets. */
std::vector<double> Rates(size_t nBytes, const std::vector<std::function<void()>> &fns) {
    const int kRounds = 7;
    std::vector<std::vector<double>> samples(fns.size());
    for (int nRound = 0; nRound < kRounds; nRound++)
        for (size_t i = 0; i < fns.size(); i++) samples[i].push_back(RateOnce(nBytes, fns[i]));
    std::vector<double> medians;
    for (const std::vector<double> &s : samples) medians.push_back(Median(s));
    return medians;
}

struct Row {
    const char *pWhat;
    double fNuvrek, fNuvrekPool, fCJSON, fRapid;
};

void Print(const char *pInput, const std::vector<Row> &rows) {
    printf("\n%s\n", pInput);
    printf("  %-6s %12s %12s %12s %12s %10s %10s\n", "", "nuvrek", "nuvrek+pool", "cJSON", "RapidJSON",
           "heap/cJSON", "pool/cJSON");
    for (const Row &r : rows)
        printf("  %-6s %9.1f MB/s %7.1f MB/s %7.1f MB/s %7.1f MB/s %9.2fx %9.2fx\n", r.pWhat, r.fNuvrek,
               r.fNuvrekPool, r.fCJSON, r.fRapid, r.fNuvrek / r.fCJSON, r.fNuvrekPool / r.fCJSON);
}

/* A failed parse or write ends the benchmark: its figures would mean nothing. */
void Require(bool bOk, const char *pWhat) {
    if (bOk) return;
    fprintf(stderr, "bench_json: %s failed\n", pWhat);
    exit(1);
}

std::vector<Row> Measure(const std::vector<std::string> &texts) {
    size_t nBytes = 0;
    for (const std::string &t : texts) nBytes += t.size();

    /* One chunk large enough for the biggest tree: first fit then never walks a chain. */
    xpool_t *pPool = XPool_Create(nBytes * 16);
    Require(pPool != NULL, "pool");

    auto parseNuvrek = [&](xpool_t *pUsePool) {
        return [&texts, pUsePool] {
            for (const std::string &t : texts) {
                xjson_t json;
                Require(XJSON_Parse(&json, pUsePool, t.data(), t.size()) == 1, "XJSON_Parse");
                g_nSink += json.nOffset;
                /* Nodes in a pool come back when the pool is reset; walking them to free nothing
                 * is what a pool user leaves out. */
                if (pUsePool == NULL) XJSON_Destroy(&json);
            }
            if (pUsePool != NULL) XPool_Reset(pUsePool);
        };
    };

    auto parseCJSON = [&] {
        for (const std::string &t : texts) {
            cJSON *pRoot = cJSON_ParseWithLength(t.data(), t.size());
            Require(pRoot != NULL, "cJSON_ParseWithLength");
            g_nSink += (size_t)pRoot->type;
            cJSON_Delete(pRoot);
        }
    };
    auto parseRapid = [&] {
        for (const std::string &t : texts) {
            rapidjson::Document doc;
            doc.Parse(t.data(), t.size());
            Require(!doc.HasParseError(), "rapidjson Parse");
            g_nSink += doc.MemberCount();
        }
    };
    std::vector<double> parseRates =
        Rates(nBytes, {parseNuvrek(NULL), parseNuvrek(pPool), parseCJSON, parseRapid});
    Row parse{"parse", parseRates[0], parseRates[1], parseRates[2], parseRates[3]};

    /* Writing starts from trees parsed once, outside the timing. */
    std::vector<xjson_t> heapDocs(texts.size());
    std::vector<cJSON *> cDocs;
    std::vector<rapidjson::Document> rDocs(texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        Require(XJSON_Parse(&heapDocs[i], NULL, texts[i].data(), texts[i].size()) == 1, "XJSON_Parse");
        cDocs.push_back(cJSON_ParseWithLength(texts[i].data(), texts[i].size()));
        rDocs[i].Parse(texts[i].data(), texts[i].size());
    }

    auto writeNuvrek = [&] {
        for (xjson_t &d : heapDocs) {
            size_t nLength = 0;
            char *pText = XJSON_Dump(&d, 0, &nLength);
            Require(pText != NULL, "XJSON_Dump");
            g_nSink += nLength;
            free(pText);
        }
    };
    auto writeNuvrekPool = [&] {
        for (xjson_t &d : heapDocs) {
            /* The protocol layers' way: a writer over a pool that starts at 256 bytes. */
            xjson_writer_t writer;
            Require(XJSON_InitWriter(&writer, pPool, NULL, 256) == 1, "XJSON_InitWriter");
            Require(XJSON_WriteObject(d.pRootObj, &writer) == 1, "XJSON_WriteObject");
            g_nSink += writer.nLength;
            XJSON_DestroyWriter(&writer);
        }
        XPool_Reset(pPool);
    };
    auto writeCJSON = [&] {
        for (cJSON *pRoot : cDocs) {
            char *pText = cJSON_PrintUnformatted(pRoot);
            Require(pText != NULL, "cJSON_PrintUnformatted");
            g_nSink += strlen(pText);
            cJSON_free(pText);
        }
    };
    auto writeRapid = [&] {
        for (rapidjson::Document &d : rDocs) {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            d.Accept(writer);
            g_nSink += buffer.GetSize();
        }
    };
    std::vector<double> writeRates = Rates(nBytes, {writeNuvrek, writeNuvrekPool, writeCJSON, writeRapid});
    Row write{"write", writeRates[0], writeRates[1], writeRates[2], writeRates[3]};

    for (size_t i = 0; i < texts.size(); i++) {
        XJSON_Destroy(&heapDocs[i]);
        cJSON_Delete(cDocs[i]);
    }
    XPool_Destroy(pPool);
    return {parse, write};
}

/* Shapes of document for the scaling rows, each built to about nItems items. */
std::string ShapeObjects(size_t nItems) {
    std::string doc = "[";
    for (size_t i = 0; i < nItems; i++) {
        char sBuf[256];
        snprintf(sBuf, sizeof(sBuf),
                 "%s{\"id\":\"item-%06zu\",\"name\":\"Item %zu\",\"count\":%zu,\"price\":%zu.%02zu,\"ok\":%s,"
                 "\"tags\":[\"red\",\"green\",\"blue\"],\"pos\":{\"x\":%zu,\"y\":%zu}}",
                 i ? "," : "", i, i, i * 3, i % 500, i % 100, i % 2 ? "true" : "false", i % 640, i % 480);
        doc += sBuf;
    }
    return doc + "]";
}

std::string ShapeWide(size_t nItems) {
    std::string doc = "{";
    for (size_t i = 0; i < nItems; i++) {
        char sBuf[64];
        snprintf(sBuf, sizeof(sBuf), "%s\"key-%07zu\":%zu", i ? "," : "", i * 7919 % 10000019, i);
        doc += sBuf;
    }
    return doc + "}";
}

/* Chains nested as deep as the parser admits (the root is one level), alternating objects and
 * arrays, side by side in the root array. */
std::string ShapeDeep(size_t nItems) {
    const int kPairs = (XJSON_MAX_DEPTH - 2) / 2;
    std::string chain;
    for (int i = 0; i < kPairs; i++) chain += "{\"d\":[";
    chain += "1";
    for (int i = 0; i < kPairs; i++) chain += "]}";
    std::string doc = "[";
    for (size_t i = 0; i < nItems; i++) doc += (i ? "," : "") + chain;
    return doc + "]";
}

/* Four strings of nItems bytes each, with an escape every 64 bytes. */
std::string ShapeStrings(size_t nItems) {
    std::string doc = "[";
    for (int s = 0; s < 4; s++) {
        doc += s ? ",\"" : "\"";
        for (size_t i = 0; i < nItems; i++)
            doc += i % 64 == 63 ? "\\n" : std::string(1, (char)('a' + i % 26));
        doc += "\"";
    }
    return doc + "]";
}

std::string ShapeTiny(size_t nItems) {
    std::string doc = "[";
    for (size_t i = 0; i < nItems; i++) doc += i ? ",{}" : "{}";
    return doc + "]";
}

std::string ShapeNumbers(size_t nItems) {
    std::string doc = "[";
    for (size_t i = 0; i < nItems; i++) doc += (i ? "," : "") + std::to_string(i % 1000);
    return doc + "]";
}

/* Time in ms of one call of fn. */
double TimeMs(const std::function<void()> &fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

/* The times of every round of one text. */
struct Samples {
    std::vector<double> parse, free, write, cjson, cjsonFree;
};

struct Scaled {
    size_t nBytes;
    double fParse, fFree, fWrite, fCJSON, fCJSONFree;
    double fBytesPerByte, fCJSONBytesPerByte;
};

/* Bytes of heap a parsed tree holds per byte of text, ours and cJSON's, measured before anything has
 * been timed. */
std::pair<double, double> MeasureMemory(const std::string &text) {
    long long nBefore = (long long)HeapInUse();
    xjson_t json;
    Require(XJSON_Parse(&json, NULL, text.data(), text.size()) == 1, "XJSON_Parse");
    double fOurs = (double)((long long)HeapInUse() - nBefore) / (double)text.size();
    XJSON_Destroy(&json);

    nBefore = (long long)HeapInUse();
    cJSON *pRoot = cJSON_ParseWithLength(text.data(), text.size());
    Require(pRoot != NULL, "cJSON_ParseWithLength");
    double fCJSON = (double)((long long)HeapInUse() - nBefore) / (double)text.size();
    cJSON_Delete(pRoot);
    return {fOurs, fCJSON};
}

/* glibc merges the small blocks freed since (cJSON's nodes, our trees' old tables) at the next
 * request of 1 KiB or more, whoever makes it: without this, the parse that came after cJSON's free
 * paid for merging cJSON's whole tree. Each library's free is followed by such a request outside
 * the clock, so that each parse meets the heap that its own free left. */
void SettleHeap() {
    void *pBlock = malloc(4096);
    Require(pBlock != NULL, "malloc");
    free(pBlock);
}

/* Adds kRounds rounds of the text's times to its samples. */
void MeasureScaled(const std::string &text, int kRounds, Samples *pSamples) {
    xjson_t json;
    XJSON_Init(&json);

    /* The libraries take turns within each round, as in the throughput rows. */
    for (int nRound = 0; nRound < kRounds; nRound++) {
        pSamples->parse.push_back(
            TimeMs([&] { Require(XJSON_Parse(&json, NULL, text.data(), text.size()) == 1, "XJSON_Parse"); }));
        pSamples->write.push_back(TimeMs([&] {
            size_t nLength = 0;
            char *pText = XJSON_Dump(&json, 0, &nLength);
            Require(pText != NULL && nLength == text.size(), "XJSON_Dump");
            free(pText);
        }));
        pSamples->free.push_back(TimeMs([&] { XJSON_Destroy(&json); }));
        SettleHeap();
        cJSON *pRoot = NULL;
        pSamples->cjson.push_back(TimeMs([&] {
            pRoot = cJSON_ParseWithLength(text.data(), text.size());
            Require(pRoot != NULL, "cJSON_ParseWithLength");
        }));
        pSamples->cjsonFree.push_back(TimeMs([&] { cJSON_Delete(pRoot); }));
        SettleHeap();
    }
}

void Scaling() {
    struct Shape {
        const char *pName;
        std::string (*make)(size_t);
        size_t nBase;
    };
    const Shape shapes[] = {
        {"objects", ShapeObjects, 2000},  {"wide", ShapeWide, 16000}, {"deep", ShapeDeep, 500},
        {"strings", ShapeStrings, 64000}, {"tiny", ShapeTiny, 80000}, {"numbers", ShapeNumbers, 64000},
    };
    const size_t kShapes = sizeof(shapes) / sizeof(shapes[0]);

    std::vector<std::string> texts;
    for (const Shape &shape : shapes)
        for (size_t nMul = 1; nMul <= 4; nMul *= 2) texts.push_back(shape.make(shape.nBase * nMul));

    std::vector<std::pair<double, double>> memory;
    for (const std::string &text : texts) memory.push_back(MeasureMemory(text));

    /* The rounds of each text come in five passes over all of them, a few seconds apart: on a
     * shared machine a busy spell then slows one pass of every size rather than every round of one
     * size, which read as a cost growing faster than the text. With three passes a busy spell still
     * moved single doublings by a tenth either way. */
    const int kPasses = 5, kRoundsPerPass = 3;
    std::vector<Samples> samples(texts.size());
    for (int nPass = 0; nPass < kPasses; nPass++)
        for (size_t nText = 0; nText < texts.size(); nText++)
            MeasureScaled(texts[nText], kRoundsPerPass, &samples[nText]);
    std::vector<Scaled> median(texts.size());
    for (size_t nText = 0; nText < texts.size(); nText++) {
        const Samples &m = samples[nText];
        median[nText] = Scaled{texts[nText].size(),
                               Median(m.parse),
                               Median(m.free),
                               Median(m.write),
                               Median(m.cjson),
                               Median(m.cjsonFree),
                               0,
                               0};
    }

    printf("\n(c) scaling, heap mode: times in ms (median of 15 interleaved rounds in five passes), x = the "
           "time over "
           "the one at half the size\n");
    printf("cJSON = its parse and its free; /cJSON = cJSON's parse time over ours (above 1: ours is faster); "
           "heap/B = bytes of heap the parsed tree holds per byte of text, ours and cJSON's\n");
    printf("  %-8s %5s %9s %15s %15s %15s %15s %9s %13s\n", "shape", "items", "bytes", "parse", "free",
           "write", "cJSON", "/cJSON", "heap/B");
    for (size_t nShape = 0; nShape < kShapes; nShape++) {
        const Shape &shape = shapes[nShape];
        Scaled prev{};
        for (size_t nStep = 0, nMul = 1; nMul <= 4; nStep++, nMul *= 2) {
            size_t nText = nShape * 3 + nStep;
            Scaled r = median[nText];
            r.fBytesPerByte = memory[nText].first;
            r.fCJSONBytesPerByte = memory[nText].second;
            char sParse[32] = "", sFree[32] = "", sWrite[32] = "";
            snprintf(sParse, sizeof(sParse), "%7.3f", r.fParse);
            snprintf(sFree, sizeof(sFree), "%7.3f", r.fFree);
            snprintf(sWrite, sizeof(sWrite), "%7.3f", r.fWrite);
            if (nMul > 1) {
                snprintf(sParse + strlen(sParse), sizeof(sParse) - strlen(sParse), " %5.2fx",
                         r.fParse / prev.fParse);
                snprintf(sFree + strlen(sFree), sizeof(sFree) - strlen(sFree), " %5.2fx",
                         r.fFree / prev.fFree);
                snprintf(sWrite + strlen(sWrite), sizeof(sWrite) - strlen(sWrite), " %5.2fx",
                         r.fWrite / prev.fWrite);
            }
            printf("  %-8s %4zun %9zu %-15s %-15s %-15s %7.3f %7.3f %8.2fx %6.1f %6.1f\n", shape.pName, nMul,
                   r.nBytes, sParse, sFree, sWrite, r.fCJSON, r.fCJSONFree, r.fCJSON / r.fParse,
                   r.fBytesPerByte, r.fCJSONBytesPerByte);
            prev = r;
        }
    }
}

} // namespace

/* With the argument "scaling" only the scaling rows run. */
int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "scaling") == 0) {
        Scaling();
        return 0;
    }

    std::vector<std::string> headers = MakeHeaders();
    size_t nHeaderBytes = 0;
    for (const std::string &h : headers) nHeaderBytes += h.size();
    std::string doc = MakeDocument();

    printf("JSON parse and write throughput (MB of JSON text per second, median of 7 interleaved rounds)\n");
    printf("nuvrek = heap nodes freed after each parse; nuvrek+pool = nodes in a pool reset after each "
           "round,\n");
    printf("writer over the pool starting at 256 bytes; cJSON and RapidJSON free their trees after each "
           "parse\n");

    char sTitle[128];
    snprintf(sTitle, sizeof(sTitle), "(a) %zu protocol headers, %zu bytes in all (%zu bytes each on average)",
             headers.size(), nHeaderBytes, nHeaderBytes / headers.size());
    Print(sTitle, Measure(headers));
    snprintf(sTitle, sizeof(sTitle), "(b) one document of %zu bytes", doc.size());
    Print(sTitle, Measure({doc}));
    Scaling();
    return g_nSink == 0;
}

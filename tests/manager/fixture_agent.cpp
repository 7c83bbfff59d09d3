/* Stand-in for the agent program in the runner's tests. It reads what to do from the JSON file
 * "<argv[0]>.mode" (all members optional):
 *   "record"       path: write {"argv": [...], "stdin": "..."} there before exiting
 *   "log"          path: append one line of its arguments there as it starts, and "end" as it ends
 *   "outputFirst"  true: write the output before reading stdin (default: after)
 *   "readStdin"    false: never read stdin (default: read it to its end)
 *   "stdout", "stderr"            texts to write
 *   "stdoutFile"   path of a file whose bytes are written to stdout after "stdout"
 *   "stdoutBytes", "stderrBytes"  that many further bytes ('o' / 'e') to write
 *   "sleepMs"      sleep before exiting
 *   "awaitFile"    path: before exiting, wait until it exists (at most 20 s)
 *   "signal"       kill itself with this signal at the end
 *   "exit"         exit code (default 0) */
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using nlohmann::json;

static void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

static void write_output(const json &mode) {
    /* Interleaved in chunks so that both pipes fill while the parent reads. */
    std::string out = mode.value("stdout", std::string());
    std::string err = mode.value("stderr", std::string());
    if (mode.contains("stdoutFile")) {
        std::ifstream in(mode["stdoutFile"].get<std::string>(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        out += bytes.str();
    }
    out.append(mode.value("stdoutBytes", size_t{0}), 'o');
    err.append(mode.value("stderrBytes", size_t{0}), 'e');
    size_t o = 0, e = 0;
    const size_t chunk = 16384;
    while (o < out.size() || e < err.size()) {
        if (o < out.size()) write_all(1, out.substr(o, chunk)), o += chunk;
        if (e < err.size()) write_all(2, err.substr(e, chunk)), e += chunk;
    }
}

int main(int argc, char **argv) {
    std::ifstream modeFile(std::string(argv[0]) + ".mode");
    std::stringstream modeText;
    modeText << modeFile.rdbuf();
    const json mode = json::parse(modeText.str(), nullptr, false);
    if (!mode.is_object()) return 100;

    const std::string log = mode.value("log", std::string());
    if (!log.empty()) {
        std::ofstream line(log, std::ios::app);
        for (int i = 1; i < argc; i++) line << (i > 1 ? " " : "") << argv[i];
        line << "\n";
    }
    const bool outputFirst = mode.value("outputFirst", false);
    if (outputFirst) write_output(mode);
    std::string input;
    if (mode.value("readStdin", true)) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(0, buf, sizeof(buf))) > 0) input.append(buf, static_cast<size_t>(n));
    }
    if (!outputFirst) write_output(mode);

    if (mode.contains("record")) {
        json record;
        record["argv"] = json::array();
        for (int i = 0; i < argc; i++) record["argv"].push_back(argv[i]);
        record["stdin"] = input;
        std::ofstream(mode["record"].get<std::string>()) << record.dump();
    }
    if (mode.contains("sleepMs"))
        std::this_thread::sleep_for(std::chrono::milliseconds(mode["sleepMs"].get<int>()));
    if (mode.contains("awaitFile")) {
        const std::string path = mode["awaitFile"].get<std::string>();
        for (int i = 0; i < 2000 && ::access(path.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mode.contains("signal")) {
        std::signal(mode["signal"].get<int>(), SIG_DFL);
        ::kill(::getpid(), mode["signal"].get<int>());
    }
    if (!log.empty()) std::ofstream(log, std::ios::app) << "end\n";
    return mode.value("exit", 0);
}

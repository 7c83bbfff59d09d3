/* Stands in for libFuzzer where it is not there (gcc, the sanitizer build): feeds every file of the
 * directories and every file named on the command line, in name order, to LLVMFuzzerTestOneInput
 * once each, after LLVMFuzzerInitialize as libFuzzer would call it. A target's seeds then run on
 * every test run, so a harness that no longer matches the code fails a test instead of waiting for
 * the next fuzzing session.
 *
 *   fuzz_<name>_replay DIR|FILE...    exit 0 when every input ran; 1 when none was found */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *pArgc, char ***pArgv);

static bool IsDir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int main(int argc, char **argv) {
    /* libFuzzer passes its own arguments; the target may rewrite them (a harness that changes
     * directory makes them absolute), so they are read only afterwards. */
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') continue;
        if (!IsDir(arg)) {
            inputs.push_back(arg);
            continue;
        }
        std::vector<std::string> names;
        DIR *pDir = opendir(arg.c_str());
        if (pDir == NULL) {
            fprintf(stderr, "replay: cannot open %s\n", arg.c_str());
            return 1;
        }
        for (struct dirent *pEntry; (pEntry = readdir(pDir)) != NULL;)
            if (pEntry->d_name[0] != '.') names.push_back(arg + "/" + pEntry->d_name);
        closedir(pDir);
        std::sort(names.begin(), names.end());
        inputs.insert(inputs.end(), names.begin(), names.end());
    }
    if (inputs.empty()) {
        /* A seed directory that went missing must not pass as a clean run. */
        fprintf(stderr, "replay: no inputs\n");
        return 1;
    }

    for (const std::string &path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), data.size());
        /* libFuzzer hands over a buffer of exactly the input's size: an overread is caught. */
        uint8_t *pCopy = (uint8_t *)malloc(data.size() ? data.size() : 1);
        if (pCopy == NULL) return 1;
        std::copy(data.begin(), data.end(), pCopy);
        LLVMFuzzerTestOneInput(pCopy, data.size());
        free(pCopy);
    }
    fprintf(stderr, "replay: %zu inputs\n", inputs.size());
    return 0;
}

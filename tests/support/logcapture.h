/*
 * Collects the process-wide logger's lines for the life of the object (nothing reaches the screen
 * or a file), so a test can check the exact texts a module logs. One at a time per process.
 */
#ifndef CORV_TEST_LOGCAPTURE_H
#define CORV_TEST_LOGCAPTURE_H

#include "sys/log.h"

#include <string>
#include <vector>

namespace corv_test {

class LogCapture {
public:
    LogCapture() {
        XLog_Init("corvtest", XLOG_ALL, XFALSE);
        XLog_FlagsSet(XLOG_ALL);
        XLog_ScreenLogSet(XFALSE);
        XLog_FileLogSet(XFALSE);
        XLog_CallbackSet(&LogCapture::Collect, this);
    }
    ~LogCapture() { XLog_Destroy(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<std::string> &Lines() const { return m_lines; }
    void Clear() { m_lines.clear(); }
    std::string Text() const {
        std::string s;
        for (const std::string &l : m_lines) s += l + "\n";
        return s;
    }
    /* Lines that contain the text. */
    size_t Count(const std::string &sNeedle) const {
        size_t n = 0;
        for (const std::string &l : m_lines) n += l.find(sNeedle) != std::string::npos;
        return n;
    }
    bool Has(const std::string &sNeedle) const { return Count(sNeedle) > 0; }

private:
    static int Collect(const char *pLog, size_t nLength, xlog_flag_t, void *pCtx) {
        ((LogCapture *)pCtx)->m_lines.emplace_back(pLog, nLength);
        return -1;
    }
    std::vector<std::string> m_lines;
};

} // namespace corv_test

#endif /* CORV_TEST_LOGCAPTURE_H */

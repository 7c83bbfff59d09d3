/*
 * How a run ends: the status for each reason, the first reason kept, the line cleaned of what a
 * peer could put in it; and the signalling URL check that decides whether a run starts at all.
 */
#include <gtest/gtest.h>

#include "client.h"
#include "ending.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

/* Standard error into a file for the life of the object. */
class StderrCapture {
public:
    // Redirects at descriptor level: descriptor 2 is duplicated for later, then pointed at an
    // unnamed temporary file, so whatever is written to stderr or straight to descriptor 2 lands
    // there.
    StderrCapture() {
        // Text still buffered from before must go to the old target, or it would turn up in the
        // capture.
        fflush(stderr);
        m_saved = dup(2);
        m_file = tmpfile();
        dup2(fileno(m_file), 2);
    }
    ~StderrCapture() {
        Release();
        fclose(m_file);
    }
    // Ends the capture before reading, so anything written to stderr afterwards, such as a failed
    // expectation, is no longer caught.
    std::string Text() {
        Release();
        std::string text;
        // The duplicated descriptor shares its file offset with m_file, which therefore stands at
        // the end of what was written.
        rewind(m_file);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), m_file)) > 0) text.append(buf, n);
        return text;
    }

private:
    void Release() {
        // Both Text() and the destructor come here; -1 marks the descriptor as already restored,
        // which makes the second call harmless.
        if (m_saved < 0) return;
        // Flushed while descriptor 2 still leads to the file, or the last captured text would
        // reach the real standard error.
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    int m_saved = -1;
    FILE *m_file = nullptr;
};

} // namespace

// A signal gives 128 plus its number: SIGTERM is 15, hence 143.
TEST(Ending, EachReasonHasItsStatus) {
    struct StatusCase {
        corvalinth_end_t eEnd;
        int nSignal;
        int nStatus;
    };
    for (const StatusCase &c :
         {StatusCase{CORVALINTH_END_NONE, 0, 0}, StatusCase{CORVALINTH_END_DONE, 0, 0},
          StatusCase{CORVALINTH_END_CONFIG, 0, 1}, StatusCase{CORVALINTH_END_CONNECT, 0, 2},
          StatusCase{CORVALINTH_END_AUTH, 0, 3}, StatusCase{CORVALINTH_END_INPUT, 0, 4},
          StatusCase{CORVALINTH_END_INTERRUPTED, 0, 130}, StatusCase{CORVALINTH_END_NONE, SIGTERM, 143},
          StatusCase{CORVALINTH_END_NONE, SIGHUP, 129}, StatusCase{CORVALINTH_END_NONE, SIGQUIT, 131}}) {
        SCOPED_TRACE(std::to_string(c.eEnd) + " signal " + std::to_string(c.nSignal));
        // The ending outlives a loop pass and its first reason sticks, so each row needs a clean
        // start.
        Corvalinth_End_Reset();
        // In the signal rows this sets CORVALINTH_END_NONE, which must not count as a reason: the
        // signal that follows still decides the status.
        Corvalinth_End_Set(c.eEnd, "reason");
        if (c.nSignal != 0) {
            Corvalinth_End_NoteSignal(c.nSignal);
            Corvalinth_End_TakeSignal();
        }
        EXPECT_EQ(c.nStatus, Corvalinth_End_Status());
    }
    Corvalinth_End_Reset();
}

TEST(Ending, FirstReasonWinsAndIsSaidOnce) {
    Corvalinth_End_Reset();
    Corvalinth_End_Set(CORVALINTH_END_AUTH, "Authentication failed: %s", "bad proof");
    Corvalinth_End_Set(CORVALINTH_END_CONNECT, "Connection to the relay lost");
    Corvalinth_End_NoteSignal(SIGTERM);
    Corvalinth_End_TakeSignal();
    // Neither the later connect reason (2) nor SIGTERM (143) replaces the first one.
    EXPECT_EQ(3, Corvalinth_End_Status());
    StderrCapture err;
    Corvalinth_End_Report();
    // The comparison below covers the whole captured text, so a repeated line would fail it.
    Corvalinth_End_Report();
    EXPECT_EQ("Authentication failed: bad proof\n", err.Text());
    Corvalinth_End_Reset();
}

/* A hostile agent's or relay's reason must not reach the terminal as control sequences. */
TEST(Ending, PeerTextLosesItsControlBytes) {
    struct CleanCase {
        std::string in;
        std::string out;
    };
    // A character is replaced as a whole: the two bytes c2 9b and the three bytes e2 80 ae each
    // give one question mark, while the two bytes of an accented letter stay. Literals are split
    // after \x9b because a hex escape would swallow the digits of "31m".
    for (const CleanCase &c :
         {CleanCase{"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"}, CleanCase{"a\r\nb\x7f", "a??b?"},
          CleanCase{"c1 \xc2\x9b"
                    "31m",
                    "c1 ?31m"},
          CleanCase{"bare \x9b"
                    "31m",
                    "bare ?31m"},
          CleanCase{"rtl \xe2\x80\xae"
                    "cba \xe2\x81\xa6x",
                    "rtl ?cba ?x"},
          CleanCase{"caf\xc3\xa9 ok", "caf\xc3\xa9 ok"}}) {
        SCOPED_TRACE(c.out);
        Corvalinth_End_Reset();
        Corvalinth_End_Set(CORVALINTH_END_AUTH, "%s", c.in.c_str());
        StderrCapture err;
        Corvalinth_End_Report();
        EXPECT_EQ(c.out + "\n", err.Text());
    }
    Corvalinth_End_Reset();
}

// A wss URL without a port yields 443, and an upper-case scheme is accepted and comes back in
// lower case.
TEST(ClientUrl, OnlyWebSocketUrlsWithAHostAreTaken) {
    struct UrlCase {
        const char *url;
        bool ok;
        const char *protocol;
        int port;
    };
    for (const UrlCase &c :
         {UrlCase{"ws://127.0.0.1:8080/websock", true, "ws", 8080},
          UrlCase{"wss://relay.example/websock", true, "wss", 443},
          UrlCase{"WSS://relay.example:9443/websock", true, "wss", 9443},
          UrlCase{"127.0.0.1:8080/websock", false, "", 0},
          UrlCase{"https://relay.example/websock", false, "", 0},
          UrlCase{"http://relay.example/websock", false, "", 0}, UrlCase{"ws://", false, "", 0},
          UrlCase{"", false, "", 0}, UrlCase{"wsx://relay.example/", false, "", 0}}) {
        SCOPED_TRACE(c.url);
        xlink_t link;
        EXPECT_EQ(c.ok, (bool)Corvalinth_Client_CheckSignalingUrl(c.url, &link));
        // For refused URLs the protocol and port in the table are fillers, and link is not
        // examined.
        if (c.ok) {
            EXPECT_STREQ(c.protocol, link.sProtocol);
            EXPECT_EQ(c.port, link.nPort);
        }
    }
}

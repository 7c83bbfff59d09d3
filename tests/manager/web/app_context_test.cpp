/*
 * These tests check three separate pieces: the settings and packed assets reached through
 * build_app_context, the rule that decides which URIs belong to the custom scheme, and a helper
 * that runs a callable on a thread with a chosen stack size. They share no state, so they can run
 * in any order. The asset test joins two of the pieces, since the start page named in the context
 * must also be readable from the packed table.
 */
#include "app_context.h"
#include "app_scheme.h"
#include "platform/big_stack_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

using namespace corvmgr;

TEST(AppContext, HoldsTheApplicationAndWindowSettings) {
    AppContext ctx = build_app_context();
    EXPECT_EQ("Corvalinth Manager", ctx.sProductName);
    EXPECT_EQ("1.0.0", ctx.sVersion);
    EXPECT_FALSE(ctx.sIdentifier.empty());
    EXPECT_EQ("main", ctx.window.sLabel);
    EXPECT_EQ("index.html", ctx.window.sStartPage);
    EXPECT_EQ("Corvalinth Manager", ctx.window.sTitle);
    EXPECT_EQ(420, ctx.window.nWidth);
    EXPECT_EQ(620, ctx.window.nHeight);
    EXPECT_EQ(380, ctx.window.nMinWidth);
    EXPECT_EQ(540, ctx.window.nMinHeight);
    EXPECT_TRUE(ctx.window.bCentred);
    EXPECT_TRUE(ctx.window.bResizable);
    EXPECT_EQ("default-src 'self'; style-src 'self' 'unsafe-inline'", ctx.sContentSecurityPolicy);
    EXPECT_EQ(1024u, ctx.icon.size());
    /* Something is drawn, and the corners stay clear. */
    size_t inked = 0;
    // Four bytes make a pixel and the last is read as its opacity: offsets 3, 7 and so on up to
    // 1023 give 256 values, of which more than 40 must be non-zero.
    for (size_t i = 3; i < ctx.icon.size(); i += 4) inked += ctx.icon[i] != 0;
    EXPECT_GT(inked, 40u);
    EXPECT_EQ(0, ctx.icon[3]);
    // Byte 1023 is the opacity of the last pixel, the corner opposite the one at byte 3.
    EXPECT_EQ(0, ctx.icon[ctx.icon.size() - 1]);
}

TEST(AppContext, ReadsThePackedPageStartingAtTheStartPage) {
    AppContext ctx = build_app_context();
    std::string root, start;
    ASSERT_TRUE(app_context_read_asset("/", root));
    ASSERT_TRUE(app_context_read_asset("/" + ctx.window.sStartPage, start));
    EXPECT_EQ(root, start);
    EXPECT_NE(std::string::npos, start.find("<title>Corvalinth Manager</title>"));
    EXPECT_FALSE(app_context_read_asset("/missing.html", start));
}

TEST(AppScheme, OwnsOnlyItsOwnHost) {
    struct Case {
        const char *uri;
        bool owned;
    };
    EXPECT_EQ("corvalinth://localhost/index.html", app_scheme_uri("index.html"));
    // The host must match as a whole, in any letter case, and be followed by a slash, a query, a
    // fragment or the end. A plain prefix test would wrongly accept localhost.evil.example, so
    // keep those rows when changing the matcher.
    for (const Case &c :
         {Case{"corvalinth://localhost/index.html", true}, Case{"corvalinth://localhost/", true},
          Case{"corvalinth://localhost", true}, Case{"CORVALINTH://LocalHost/x", true},
          Case{"corvalinth://localhost?x=1", true}, Case{"corvalinth://localhost#top", true},
          Case{"corvalinth://localhost:80/", false}, Case{"corvalinth://evil@localhost/", false},
          Case{"corvalinth://localhost.evil.example/", false}, Case{"corvalinth://other/", false},
          Case{"corvalinth:///index.html", false}, Case{"corvalinth:/localhost/", false},
          Case{"corvalinthx://localhost/", false}, Case{"https://localhost/", false},
          Case{"file:///work/index.html", false}, Case{"about:blank", false},
          Case{"data:text/html,corvalinth://localhost/", false}, Case{"", false}}) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(c.owned, app_scheme_owns_uri(c.uri));
    }
    EXPECT_FALSE(app_scheme_owns_uri(nullptr));
}

TEST(BigStackThread, RunsOnAnotherThreadWithTheAskedStack) {
    const size_t want = 8u << 20;
    std::thread::id caller = std::this_thread::get_id(), ran;
    size_t stack = 0;
    // The results are read right after this call without a lock, so it must return only once the
    // callable has finished. A failing ASSERT inside leaves only the lambda; stack then stays 0
    // and the size check below fails too.
    ASSERT_TRUE(run_on_thread_with_stack(want, [&] {
        ran = std::this_thread::get_id();
        pthread_attr_t attr;
        ASSERT_EQ(0, pthread_getattr_np(pthread_self(), &attr));
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }));
    EXPECT_NE(caller, ran);
    EXPECT_GE(stack, want);
}

TEST(BigStackThread, ReportsAThreadThatCannotBeMade) {
    bool ran = false;
    /* Below the system's minimum stack: creation is refused and nothing runs. */
    EXPECT_FALSE(run_on_thread_with_stack(1, [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

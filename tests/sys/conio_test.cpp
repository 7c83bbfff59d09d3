/*
 * Console byte I/O over a real pipe: the readiness probe the client takes a hung-up input's last
 * bytes with, and the write that waits for room.
 */
#include <gtest/gtest.h>

#include "sys/conio.h"

#include <fcntl.h>
#include <unistd.h>

TEST(ConIO, ReadableTellsDataAndTheEndApartFromNothingYet) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Starts at -1 so that the 0 expected after the first probe can only come from the probe
    // itself.
    int nErrno = -1;
    EXPECT_EQ(0, XConIO_Readable(fds[0], &nErrno)) << "nothing written yet";
    EXPECT_EQ(0, nErrno);
    ASSERT_EQ(3, write(fds[1], "abc", 3));
    EXPECT_EQ(1, XConIO_Readable(fds[0], &nErrno));
    char buf[8];
    EXPECT_EQ(3, XConIO_Read(fds[0], buf, sizeof(buf), &nErrno));
    EXPECT_EQ(0, XConIO_Readable(fds[0], &nErrno)) << "all taken";
    close(fds[1]);
    // The probe gives 1 for data and for the end alike. The read that follows tells them apart: 3
    // bytes earlier, 0 here.
    EXPECT_EQ(1, XConIO_Readable(fds[0], &nErrno)) << "the writer's end: a read returns at once";
    EXPECT_EQ(0, XConIO_Read(fds[0], buf, sizeof(buf), &nErrno));
    close(fds[0]);
}

TEST(ConIO, AFullNonBlockingPipeIsWaitedForNotWrittenPast) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
    ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_NONBLOCK));
    char block[4096] = {0};
    int nErrno = 0;
    // Fills the pipe to its capacity, whatever that is. Without O_NONBLOCK the last write would
    // block instead of failing with EAGAIN.
    while (XConIO_Write(fds[1], block, sizeof(block), &nErrno) > 0) {}
    EXPECT_EQ(EAGAIN, nErrno);
    EXPECT_EQ(0, XConIO_WaitWritable(fds[1], 50, &nErrno)) << "full: the wait times out";
    char sink[65536];
    // A short read or -1 ends the drain; the read end is non-blocking too, so an exactly emptied
    // pipe cannot hang the loop.
    while (read(fds[0], sink, sizeof(sink)) == (ssize_t)sizeof(sink)) {}
    EXPECT_EQ(1, XConIO_WaitWritable(fds[1], 50, &nErrno));
    close(fds[0]);
    close(fds[1]);
}

/*
 * Moves fd 2 onto an anonymous memory file and later moves it back, copying the held bytes to the
 * real stderr or dropping them. End sets both descriptors to -1, so Replay, Discard and the
 * destructor take effect once between them.
 */
#include "capture/StderrHold.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

TStderrHold::TStderrHold()
{
    std::fflush(stderr);
    held = memfd_create("stderr-hold", MFD_CLOEXEC);
    if (held < 0)
        return;
    // At fd 3 or above, so the saved copy never lands on 0–2, and closed in any child that execs.
    saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || dup2(held, STDERR_FILENO) < 0) {
        if (saved >= 0)
            close(saved);
        close(held);
        saved = held = -1;
    }
}

TStderrHold::~TStderrHold()
{
    End(true);
}

void TStderrHold::Replay()
{
    End(true);
}

void TStderrHold::Discard()
{
    End(false);
}

void TStderrHold::End(bool replay)
{
    if (held < 0)
        return;
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // Rewinds first, because the redirected writes left the file offset at the end.
    if (replay && lseek(held, 0, SEEK_SET) == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(held, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = write(STDERR_FILENO, buffer + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    break;
                done += w;
            }
        }
    }
    close(held);
    saved = held = -1;
}

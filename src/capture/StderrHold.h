// Holds back what anything in the process writes to stderr (fd 2) for a
// while, to be shown afterwards only if it turned out to matter.
//
// Sound libraries report every backend they probe and do not find (a JACK
// server that is not running, ALSA PCMs without a card) on stderr while
// they start. Those lines are noise when the start succeeds and the only
// clue when it fails. Whatever other threads write to stderr meanwhile is
// held back too, so hold only around short, start-up work.
#pragma once

class TStderrHold {
public:
    // Starts holding. If that is impossible (no memory file, fd 2 closed),
    // nothing is held and nothing is lost.
    TStderrHold();
    // Replays, unless Discard or Replay came first.
    ~TStderrHold();
    TStderrHold(const TStderrHold&) = delete;
    TStderrHold& operator=(const TStderrHold&) = delete;

    // Gives fd 2 back and writes what was held to it.
    void Replay();
    // Gives fd 2 back and forgets what was held.
    void Discard();

private:
    void End(bool replay);

    int saved = -1; // the real stderr
    int held = -1;  // where fd 2 points meanwhile
};

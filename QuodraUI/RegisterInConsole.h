#pragma once

// Registers the node from the terminal, without any window: asks the
// service for its settings, ends at once with success when the node is
// already registered, otherwise asks for the e-mail address, the account id
// and the registration code on standard input (the code read with the
// terminal's echo off when standard input is a terminal), sends the
// `register_node` call, then pauses the service, saves the registered
// settings and resumes it.  Progress and one final line go to standard
// output.
//
// Returns: the process's exit code, 0 for success and 1 for failure (also
// when handling a reply throws).  Blocks the calling thread until the end;
// the replies are handled on the proxy's I/O thread, which also reads the
// answers.  Not on a GUI thread.
int registerInConsole();

// Turns the terminal's echo off on `fd` for its lifetime when `fd` is a
// terminal (the line break still shows), and restores the terminal's
// settings when it ends, and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT
// ends the process meanwhile.  One at a time per process.
class TerminalEchoOff {
public:
    explicit TerminalEchoOff(int fd);
    ~TerminalEchoOff();
    TerminalEchoOff(const TerminalEchoOff&) = delete;
    TerminalEchoOff& operator=(const TerminalEchoOff&) = delete;

    // Whether the echo was turned off (false when `fd` is no terminal).
    bool active() const { return m_active; }

private:
    bool m_active = false;
};

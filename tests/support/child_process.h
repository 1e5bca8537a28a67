// A test's child program with pipes on its standard input and output, and on its standard error when
// asked: started with variables of its own over the test's, it leaves the test the pipe ends to use.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace nimbrolan::testing {

struct ChildPipes {
    pid_t pid = -1;
    int in = -1;   // the child's standard input, written by the test
    int out = -1;  // its standard output, read by the test
    int err = -1;  // its standard error when captured; -1 when it writes to the test's own
};

// Starts `args[0]` with `args`; each of `environment` is set over the test's variables, later ones over
// earlier ones. Everything is made ready before the fork: the child only redirects and executes.
inline ChildPipes start_child(std::vector<std::string> args,
                              const std::vector<std::pair<std::string, std::string>>& environment = {},
                              bool capture_stderr = false) {
    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; ++v) variables.emplace_back(*v);
    for (const auto& [name, value] : environment) {
        std::erase_if(variables, [&](const std::string& v) { return v.starts_with(name + "="); });
        variables.push_back(name + "=" + value);
    }
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        (capture_stderr && ::pipe2(err, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe");
    ChildPipes child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (capture_stderr) ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (capture_stderr) ::close(err[1]);
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    return child;
}

}  // namespace nimbrolan::testing

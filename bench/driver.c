/* Runs several commands in alternation, round after round, and reports for
 * each its median wall time, CPU time, peak resident memory and output size,
 * and the median over rounds of its time divided by the first command's time
 * in the same round.
 *
 *   driver [options] -- LABEL [<FILE] [+NAME=VALUE]... PROGRAM [ARG...] [::: ...]...
 *
 *   -r N          rounds that count (default 15)
 *   -w N          warm-up rounds run first and not counted (default 1)
 *   -t SECONDS    stop starting rounds after this long (at least 3 count)
 *   -d DIR        working directory of the commands
 *   -i FILE       standard input of the commands (default /dev/null)
 *   -p            feed FILE through a pipe instead of giving the file itself
 *   -n            standard output to /dev/null instead of a pipe the driver drains
 *   -e NAME=VALUE environment variable; the commands get only these
 *
 * Before its program, a command may name its own standard input (<FILE) and
 * further environment variables of its own (+NAME=VALUE), so that one run can
 * alternate the same program on different inputs.
 *
 * Each command starts with posix_spawn; its time runs from just before the
 * spawn to the end of wait4, whose rusage also gives CPU time, page faults
 * and ru_maxrss (peak resident memory).
 * The order of the commands rotates from round to round so that none always
 * runs first. One line per command goes to standard output, as key=value
 * fields. The exit status is non-zero when a command could not be started,
 * was killed by a signal, or its exit status or output size changed between
 * runs.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { max_commands = 8, max_env = 16, max_rounds = 100000 };

struct command {
    const char* label;
    const char* input;
    char* envp[2 * max_env + 1];
    char** argv;
    double* wall; /* seconds, one per counted round */
    double* cpu;
    double* ratio;
    double* faults;
    long max_rss_kib;
    long long out_bytes;
    int status;
    int inconsistent;
};

struct run_result {
    double wall;
    double cpu;
    double faults;
    long max_rss_kib;
    long long out_bytes;
    int status; /* exit status, or -1 after a signal */
};

static const char* default_input = "/dev/null";
static int input_through_pipe = 0;
static int output_to_null = 0;
static char drain_buffer[1 << 16];

static void fail(const char* what) {
    fprintf(stderr, "driver: %s: %s\n", what, strerror(errno));
    exit(2);
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double seconds(struct timeval tv) {
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

/* Moves the body from `file` into the child's input pipe `in_fd` (when it is
 * not -1) and drains the child's output pipe `out_fd` (when it is not -1),
 * until the output ends, or, with no output pipe, until the input is all fed
 * or refused. Closes `in_fd`; returns the number of output bytes. */
static long long pump(int out_fd, int in_fd, int file) {
    long long total = 0;
    static char feed[1 << 16];
    size_t feed_pos = 0, feed_end = 0;
    if (in_fd >= 0) {
        fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    }
    while (out_fd >= 0 || in_fd >= 0) {
        struct pollfd fds[2];
        nfds_t count = 0;
        if (out_fd >= 0) {
            fds[count++] = (struct pollfd){out_fd, POLLIN, 0};
        }
        if (in_fd >= 0) {
            fds[count++] = (struct pollfd){in_fd, POLLOUT, 0};
        }
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        if (out_fd >= 0 && fds[0].revents != 0) {
            const ssize_t n = read(out_fd, drain_buffer, sizeof drain_buffer);
            if (n > 0) {
                total += n;
            } else if (!(n < 0 && errno == EINTR)) {
                break; /* the child closed its output: nothing more is read */
            }
        }
        const struct pollfd* in_poll = &fds[count - 1];
        if (in_fd >= 0 && in_poll->revents != 0) {
            if (feed_pos == feed_end) {
                const ssize_t n = read(file, feed, sizeof feed);
                feed_pos = 0;
                feed_end = n > 0 ? (size_t)n : 0;
            }
            int done = feed_pos == feed_end; /* the whole file is fed */
            if (!done) {
                const ssize_t n = write(in_fd, feed + feed_pos, feed_end - feed_pos);
                if (n > 0) {
                    feed_pos += (size_t)n;
                } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    done = 1; /* the child stopped reading */
                }
            }
            if (done) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) {
        close(in_fd);
    }
    return total;
}

static struct run_result run_once(char** argv, char** envp, const char* input_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out[2] = {-1, -1}, in[2] = {-1, -1}, file = -1;
    if (input_through_pipe) {
        if (pipe2(in, O_CLOEXEC) != 0) {
            fail("pipe");
        }
        if ((file = open(input_path, O_RDONLY | O_CLOEXEC)) < 0) {
            fail(input_path);
        }
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_path, O_RDONLY, 0);
    }
    if (output_to_null) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        if (pipe2(out, O_CLOEXEC) != 0) {
            fail("pipe");
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }

    struct run_result result = {0};
    const double start = now();
    pid_t pid;
    const int spawn_error = posix_spawn(&pid, argv[0], &actions, NULL, argv, envp);
    if (spawn_error != 0) {
        errno = spawn_error;
        fail(argv[0]);
    }
    if (input_through_pipe) {
        close(in[0]);
    }
    if (!output_to_null) {
        close(out[1]);
    }
    result.out_bytes = pump(output_to_null ? -1 : out[0], input_through_pipe ? in[1] : -1, file);
    if (!output_to_null) {
        close(out[0]);
    }
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            fail("wait4");
        }
    }
    result.wall = now() - start;
    if (file >= 0) {
        close(file);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.faults = (double)(usage.ru_minflt + usage.ru_majflt);
    result.max_rss_kib = usage.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

static int compare_doubles(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(const double* values, int n) {
    double* sorted = malloc((size_t)n * sizeof *sorted);
    if (sorted == NULL) {
        fail("malloc");
    }
    memcpy(sorted, values, (size_t)n * sizeof *sorted);
    qsort(sorted, (size_t)n, sizeof *sorted, compare_doubles);
    const double m = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    free(sorted);
    return m;
}

static double minimum(const double* values, int n) {
    double m = values[0];
    for (int i = 1; i < n; ++i) {
        m = values[i] < m ? values[i] : m;
    }
    return m;
}

static void usage(void) {
    fprintf(stderr,
            "usage: driver [-r N] [-w N] [-t SECONDS] [-d DIR] [-i FILE] [-p] [-n]\n"
            "              [-e NAME=VALUE]... -- LABEL [<FILE] [+NAME=VALUE]... PROGRAM [ARG...]\n"
            "              [::: LABEL ...]...\n");
    exit(2);
}

int main(int argc, char** argv) {
    int rounds = 15, warmup = 1;
    double time_limit = 0;
    char* envp[max_env + 1];
    int env_count = 0;
    int opt;
    while ((opt = getopt(argc, argv, "r:w:t:d:i:pne:")) != -1) {
        switch (opt) {
            case 'r':
                rounds = atoi(optarg);
                break;
            case 'w':
                warmup = atoi(optarg);
                break;
            case 't':
                time_limit = atof(optarg);
                break;
            case 'd':
                if (chdir(optarg) != 0) {
                    fail(optarg);
                }
                break;
            case 'i':
                default_input = optarg;
                break;
            case 'p':
                input_through_pipe = 1;
                break;
            case 'n':
                output_to_null = 1;
                break;
            case 'e':
                if (env_count == max_env) {
                    usage();
                }
                envp[env_count++] = optarg;
                break;
            default:
                usage();
        }
    }
    envp[env_count] = NULL;
    if (rounds < 1 || rounds > max_rounds || warmup < 0 || optind >= argc) {
        usage();
    }

    struct command commands[max_commands];
    int count = 0;
    for (int i = optind; i < argc;) {
        if (count == max_commands || i + 1 >= argc) {
            usage();
        }
        struct command* c = &commands[count++];
        memset(c, 0, sizeof *c);
        c->label = argv[i++];
        c->input = default_input;
        memcpy(c->envp, envp, (size_t)env_count * sizeof *envp);
        int command_env_count = env_count;
        for (; i < argc && (argv[i][0] == '<' || argv[i][0] == '+'); ++i) {
            if (argv[i][0] == '<') {
                c->input = argv[i] + 1;
            } else if (command_env_count == 2 * max_env) {
                usage();
            } else {
                c->envp[command_env_count++] = argv[i] + 1;
            }
        }
        c->envp[command_env_count] = NULL;
        c->argv = &argv[i];
        c->status = -2;
        c->out_bytes = -1;
        int end = i;
        while (end < argc && strcmp(argv[end], ":::") != 0) {
            ++end;
        }
        if (end == i) {
            usage();
        }
        const int separator = end;
        if (separator < argc) {
            argv[separator] = NULL;
        }
        i = separator + 1;
        c->wall = calloc((size_t)rounds, sizeof(double));
        c->cpu = calloc((size_t)rounds, sizeof(double));
        c->ratio = calloc((size_t)rounds, sizeof(double));
        c->faults = calloc((size_t)rounds, sizeof(double));
        if (c->wall == NULL || c->cpu == NULL || c->ratio == NULL || c->faults == NULL) {
            fail("calloc");
        }
    }

    signal(SIGPIPE, SIG_IGN);
    const double started = now();
    int counted = 0;
    for (int round = 0; round < warmup + rounds; ++round) {
        if (time_limit > 0 && counted >= 3 && now() - started > time_limit) {
            break;
        }
        const int measured = round >= warmup;
        for (int k = 0; k < count; ++k) {
            struct command* c = &commands[(k + round) % count];
            const struct run_result r = run_once(c->argv, c->envp, c->input);
            if (r.status == -1) {
                fprintf(stderr, "driver: %s was killed by a signal\n", c->label);
                return 1;
            }
            if ((c->status != -2 && c->status != r.status) ||
                (c->out_bytes != -1 && c->out_bytes != r.out_bytes)) {
                c->inconsistent = 1;
            }
            c->status = r.status;
            c->out_bytes = r.out_bytes;
            if (measured) {
                c->wall[counted] = r.wall;
                c->cpu[counted] = r.cpu;
                c->faults[counted] = r.faults;
                if (r.max_rss_kib > c->max_rss_kib) {
                    c->max_rss_kib = r.max_rss_kib;
                }
            }
        }
        if (measured) {
            for (int k = 0; k < count; ++k) {
                commands[k].ratio[counted] = commands[k].wall[counted] / commands[0].wall[counted];
            }
            ++counted;
        }
    }

    struct rusage self;
    getrusage(RUSAGE_SELF, &self);
    int failed = 0;
    for (int k = 0; k < count; ++k) {
        const struct command* c = &commands[k];
        printf(
            "%s rounds=%d wall_median_us=%.1f wall_min_us=%.1f cpu_median_us=%.1f "
            "ratio_median=%.4f faults_median=%.0f max_rss_kib=%ld out_bytes=%lld status=%d "
            "driver_rss_kib=%ld\n",
            c->label, counted, median(c->wall, counted) * 1e6, minimum(c->wall, counted) * 1e6,
            median(c->cpu, counted) * 1e6, median(c->ratio, counted), median(c->faults, counted),
            c->max_rss_kib, c->out_bytes, c->status, self.ru_maxrss);
        if (c->inconsistent) {
            fprintf(stderr, "driver: %s: exit status or output size changed between runs\n", c->label);
            failed = 1;
        }
    }
    return failed;
}

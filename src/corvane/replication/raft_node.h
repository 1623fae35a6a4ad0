/* raft_node: the one place that calls libraft (raft.h does not compile as
 * C++), behind a plain C interface.
 *
 * A node owns a libuv loop, the libraft instance with its libuv disk and TCP
 * back-ends, and the thread that runs the loop. Nothing in libraft is
 * thread-safe, so that thread alone touches it: other threads call only
 * raft_node_open, raft_node_wake and raft_node_close. raft_node_wake makes
 * the loop thread call hooks.drain soon (coalescing several wakes into one
 * call); everything else is called from hooks on the loop thread.
 *
 * Hooks, all on the loop thread:
 *   apply(ctx, data, len)      a committed command, in log order on every
 *                              member; it must not fail: a refused write is
 *                              a result, not an error (a non-zero return
 *                              would stop libraft applying at that entry).
 *   drain(ctx)                 after raft_node_wake.
 *   done(ctx, token, status)   a proposal, barrier or membership change
 *                              ended; status 0 or a RAFT_NODE_* code.
 *
 * Snapshots. Once snapshot_threshold entries were applied since the last
 * snapshot, the node takes one in three steps, while appends and applies
 * go on:
 *   capture(ctx, index)        loop thread, between two applies: keep the
 *                              state as of entry `index` (the last
 *                              applied), cheaply; 0, or non-zero to try
 *                              again later.
 *   write(ctx, &data, &len)    a worker thread, once after each successful
 *                              capture: the captured state as bytes in a
 *                              buffer from malloc, which the node frees
 *                              once libraft has stored it; 0 or non-zero.
 *   restore(ctx, data, len)    loop thread (or raft_node_open's caller, at
 *                              start): replace the whole state with the one
 *                              of a snapshot; bytes borrowed for the call.
 *                              0, or non-zero when they do not decode, and
 *                              then the state must be left as it was.
 * The log keeps snapshot_trailing entries behind the snapshot, so a member
 * slightly behind catches up from the log; one further behind (or a new
 * one) is sent the snapshot. A restart restores the latest snapshot and
 * applies only the entries after it.
 *
 * Each proposal is one log entry holding one buffer: with several buffers
 * per call libraft calls back once the first is applied.
 */
#ifndef CORVANE_REPLICATION_RAFT_NODE_H_
#define CORVANE_REPLICATION_RAFT_NODE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* NOLINTBEGIN(readability-identifier-naming): libraft's C style. */

/* Outcomes besides 0. */
enum {
  RAFT_NODE_NOT_LEADER = 1,      /* this member is not the leader */
  RAFT_NODE_LEADERSHIP_LOST = 2, /* outcome unknown: the entry may commit */
  RAFT_NODE_SHUTDOWN = 3,        /* the node is closing */
  RAFT_NODE_FAILED = 4           /* any other refusal; see raft_node_error */
};

/* Member roles in the configuration, and a node's own state. */
enum { RAFT_NODE_VOTER = 1, RAFT_NODE_STANDBY = 2, RAFT_NODE_SPARE = 3 };
enum {
  RAFT_NODE_UNAVAILABLE = 0,
  RAFT_NODE_FOLLOWER = 1,
  RAFT_NODE_CANDIDATE = 2,
  RAFT_NODE_LEADER = 3
};

struct raft_node_member {
  uint64_t id;
  const char *address; /* the Raft transport's "host:port" */
};

struct raft_node_options {
  uint64_t id;
  const char *address; /* this member's Raft "host:port" */
  const char *dir;     /* an existing directory for the log and metadata */
  unsigned election_timeout_ms;
  size_t segment_size;         /* bytes per preallocated log segment; 0: default */
  unsigned snapshot_threshold; /* entries applied between snapshots */
  unsigned snapshot_trailing;  /* entries kept in the log behind one */
  /* When non-zero, a pristine directory is bootstrapped with these voters;
   * an already used one keeps its own state. */
  const struct raft_node_member *bootstrap;
  unsigned n_bootstrap;
};

struct raft_node_hooks {
  void *ctx;
  void (*apply)(void *ctx, const void *data, size_t len);
  void (*drain)(void *ctx);
  void (*done)(void *ctx, void *token, int status);
  int (*capture)(void *ctx, uint64_t index);
  int (*write)(void *ctx, void **data, size_t *len);
  int (*restore)(void *ctx, const void *data, size_t len);
};

struct raft_node;

/* Opens the log in options->dir, bootstraps it if asked and pristine,
 * starts libraft and the loop thread. On failure returns NULL and writes a
 * message into err (of err_len bytes). */
struct raft_node *raft_node_open(const struct raft_node_options *options,
                                 const struct raft_node_hooks *hooks, char *err, size_t err_len);
/* Any thread. */
void raft_node_wake(struct raft_node *node);
/* Any thread but the loop's: closes libraft, ends the loop thread and frees
 * the node. Proposals still open end with RAFT_NODE_SHUTDOWN first. */
void raft_node_close(struct raft_node *node);

/* Loop thread only. Each returns 0 when the request was taken (done follows
 * with its token), or a RAFT_NODE_* code when it was refused at once (no done
 * call). */
/* data: len bytes, copied and padded with zero bytes to a multiple of 8
 * (libraft refuses other sizes): apply sees the padded bytes. */
int raft_node_propose(struct raft_node *node, const void *data, size_t len, void *token);
int raft_node_barrier(struct raft_node *node, void *token);
/* Adds the member as a spare, then promotes it to voter once it has caught
 * up; done follows the promotion. */
int raft_node_add_voter(struct raft_node *node, uint64_t id, const char *address, void *token);
int raft_node_remove(struct raft_node *node, uint64_t id, void *token);
/* id 0: any voter. done follows once the transfer ended, either way. */
int raft_node_transfer(struct raft_node *node, uint64_t id, void *token);

/* Loop thread only: a description of the last refusal. */
const char *raft_node_error(struct raft_node *node);

struct raft_node_server {
  uint64_t id;
  char address[64];
  int role;             /* RAFT_NODE_VOTER, ... */
  uint64_t match_index; /* on the leader: the highest entry it holds */
};

enum { RAFT_NODE_MAX_SERVERS = 16 };

struct raft_node_state {
  int state;          /* RAFT_NODE_FOLLOWER, ... */
  uint64_t leader_id; /* 0: none known */
  uint64_t term;
  uint64_t commit_index;
  uint64_t last_applied;
  uint64_t last_index;
  unsigned n_servers;
  struct raft_node_server servers[RAFT_NODE_MAX_SERVERS];
};

/* Loop thread only. */
void raft_node_read_state(struct raft_node *node, struct raft_node_state *out);

/* NOLINTEND(readability-identifier-naming) */

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_REPLICATION_RAFT_NODE_H_ */

/* The libraft calls, on the loop thread (raft_node.h). */
#include "corvane/replication/raft_node.h"

#include <pthread.h>
#include <raft.h>
#include <raft/uv.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

/* How long a lost peer connection waits before it is tried again. */
enum { kConnectRetryMs = 100 };
/* The longest interval between heartbeats, whatever the election timeout. */
enum { kMaxHeartbeatMs = 30 };
/* How long the leader waits for a member to store and restore a snapshot
 * it was sent before sending it again, and how long one round of a new
 * member's catch-up may take before its promotion is given up (libraft's
 * 30 s and 5 s are too short for a large state: a member restoring a
 * million documents, or replaying them from the log, takes longer, and the
 * promotion then failed with "no connection to remote server available"). */
enum { kInstallSnapshotTimeoutMs = 5 * 60 * 1000, kCatchUpRoundMs = 10 * 60 * 1000 };

struct raft_node {
  uv_loop_t loop;
  uv_async_t wake;
  /* libraft's TCP transport (tcp) behind one of ours (transport) that turns
   * Nagle's algorithm off on every connection: small appends and their
   * acknowledgements must not wait for the peer's delayed ACK. */
  struct raft_uv_transport tcp;
  struct raft_uv_transport transport;
  raft_uv_accept_cb accept_cb;
  raft_uv_transport_close_cb transport_close_cb;
  struct raft_io io;
  struct raft_fsm fsm;
  struct raft raft;
  struct raft_node_hooks hooks;
  pthread_t thread;
  atomic_int closing; /* set by raft_node_close */
  bool close_started; /* loop thread only */
  char error[RAFT_ERRMSG_BUF_SIZE + 64];
};

/* A request in flight, freed by its callback. */
struct request {
  union {
    struct raft_apply apply;
    struct raft_barrier barrier;
    struct raft_change change;
    struct raft_transfer transfer;
  } u;
  struct raft_node *node;
  void *token;
  uint64_t target; /* add: the member to promote next; transfer: the target */
  char address[64];
};

static int Outcome(struct raft_node *node, int rv) {
  switch (rv) {
    case 0:
      return 0;
    case RAFT_NOTLEADER:
      return RAFT_NODE_NOT_LEADER;
    case RAFT_LEADERSHIPLOST:
      return RAFT_NODE_LEADERSHIP_LOST;
    case RAFT_SHUTDOWN:
      return RAFT_NODE_SHUTDOWN;
    default:
      snprintf(node->error, sizeof node->error, "%s (%s)", raft_strerror(rv),
               raft_errmsg(&node->raft));
      return RAFT_NODE_FAILED;
  }
}

static struct request *NewRequest(struct raft_node *node, void *token) {
  struct request *req = calloc(1, sizeof *req);
  if (req == NULL) return NULL;
  req->node = node;
  req->token = token;
  return req;
}

static void Done(struct request *req, int rv) {
  struct raft_node *node = req->node;
  node->hooks.done(node->hooks.ctx, req->token, Outcome(node, rv));
  free(req);
}

/* The transport. */

/* raft_uv keeps its own pointer in the data field of the transport it is
 * given, so the node is found from where the transports are embedded. */
static struct raft_node *FromTransport(struct raft_uv_transport *t) {
  return (struct raft_node *)((char *)t - offsetof(struct raft_node, transport));
}
static struct raft_node *FromTcp(struct raft_uv_transport *tcp) {
  return (struct raft_node *)((char *)tcp - offsetof(struct raft_node, tcp));
}

struct connect_request {
  struct raft_uv_connect inner;
  struct raft_uv_connect *outer;
  raft_uv_connect_cb outer_cb;
};

static void NoDelay(struct uv_stream_s *stream) {
  if (stream != NULL && stream->type == UV_TCP) uv_tcp_nodelay((uv_tcp_t *)stream, 1);
}

static int TransportInit(struct raft_uv_transport *t, raft_id id, const char *address) {
  struct raft_node *node = FromTransport(t);
  int rv = node->tcp.init(&node->tcp, id, address);
  if (rv != 0) snprintf(t->errmsg, sizeof t->errmsg, "%s", node->tcp.errmsg);
  return rv;
}

static void OnAccepted(struct raft_uv_transport *tcp, raft_id id, const char *address,
                       struct uv_stream_s *stream) {
  struct raft_node *node = FromTcp(tcp);
  NoDelay(stream);
  node->accept_cb(&node->transport, id, address, stream);
}

static int TransportListen(struct raft_uv_transport *t, raft_uv_accept_cb cb) {
  struct raft_node *node = FromTransport(t);
  node->accept_cb = cb;
  int rv = node->tcp.listen(&node->tcp, OnAccepted);
  if (rv != 0) snprintf(t->errmsg, sizeof t->errmsg, "%s", node->tcp.errmsg);
  return rv;
}

static void OnConnected(struct raft_uv_connect *inner, struct uv_stream_s *stream, int status) {
  struct connect_request *req = inner->data;
  if (status == 0) NoDelay(stream);
  struct raft_uv_connect *outer = req->outer;
  raft_uv_connect_cb cb = req->outer_cb;
  free(req);
  cb(outer, stream, status);
}

static int TransportConnect(struct raft_uv_transport *t, struct raft_uv_connect *outer, raft_id id,
                            const char *address, raft_uv_connect_cb cb) {
  struct raft_node *node = FromTransport(t);
  struct connect_request *req = calloc(1, sizeof *req);
  if (req == NULL) return RAFT_NOMEM;
  req->inner.data = req;
  req->outer = outer;
  req->outer_cb = cb;
  int rv = node->tcp.connect(&node->tcp, &req->inner, id, address, OnConnected);
  if (rv != 0) {
    snprintf(t->errmsg, sizeof t->errmsg, "%s", node->tcp.errmsg);
    free(req);
  }
  return rv;
}

static void OnTransportClosed(struct raft_uv_transport *tcp) {
  struct raft_node *node = FromTcp(tcp);
  if (node->transport_close_cb != NULL) node->transport_close_cb(&node->transport);
}

static void TransportClose(struct raft_uv_transport *t, raft_uv_transport_close_cb cb) {
  struct raft_node *node = FromTransport(t);
  node->transport_close_cb = cb;
  node->tcp.close(&node->tcp, OnTransportClosed);
}

/* The state machine. */

static int FsmApply(struct raft_fsm *fsm, const struct raft_buffer *buf, void **result) {
  struct raft_node *node = fsm->data;
  node->hooks.apply(node->hooks.ctx, buf->base, buf->len);
  *result = NULL;
  return 0;
}

/* Snapshots (raft_node.h). libraft calls snapshot on the loop thread,
 * snapshot_async on a worker, then stores the buffers and calls
 * snapshot_finalize on the loop thread, which frees them. */

static int FsmSnapshot(struct raft_fsm *fsm, struct raft_buffer *bufs[], unsigned *n_bufs) {
  struct raft_node *node = fsm->data;
  struct raft_buffer *buf = raft_calloc(1, sizeof *buf);
  if (buf == NULL) return RAFT_NOMEM;
  /* RAFT_BUSY: libraft tries again at a later apply. */
  if (node->hooks.capture(node->hooks.ctx, raft_last_applied(&node->raft)) != 0) {
    raft_free(buf);
    return RAFT_BUSY;
  }
  *bufs = buf;
  *n_bufs = 1;
  return 0;
}

static int FsmSnapshotAsync(struct raft_fsm *fsm, struct raft_buffer *bufs[], unsigned *n_bufs) {
  struct raft_node *node = fsm->data;
  (void)n_bufs;
  void *data = NULL;
  size_t len = 0;
  if (node->hooks.write(node->hooks.ctx, &data, &len) != 0) return RAFT_IOERR;
  (*bufs)[0].base = data;
  (*bufs)[0].len = len;
  return 0;
}

static int FsmSnapshotFinalize(struct raft_fsm *fsm, struct raft_buffer *bufs[], unsigned *n_bufs) {
  (void)fsm;
  if (*bufs != NULL) {
    for (unsigned i = 0; i < *n_bufs; ++i) free((*bufs)[i].base);
    raft_free(*bufs);
  }
  *bufs = NULL;
  *n_bufs = 0;
  return 0;
}

/* Once it succeeds the buffer is the FSM's to free. */
static int FsmRestore(struct raft_fsm *fsm, struct raft_buffer *buf) {
  struct raft_node *node = fsm->data;
  if (node->hooks.restore(node->hooks.ctx, buf->base, buf->len) != 0) return RAFT_CORRUPT;
  raft_free(buf->base);
  return 0;
}

/* The loop. */

static void OnRaftClosed(struct raft *raft) {
  struct raft_node *node = raft->data;
  raft_uv_close(&node->io);
  raft_uv_tcp_close(&node->tcp);
  uv_close((uv_handle_t *)&node->wake, NULL);
}

static void OnWake(uv_async_t *wake) {
  struct raft_node *node = wake->data;
  if (atomic_load(&node->closing)) {
    if (!node->close_started) {
      node->close_started = true;
      raft_close(&node->raft, OnRaftClosed);
    }
    return;
  }
  node->hooks.drain(node->hooks.ctx);
}

static void *RunLoop(void *arg) {
  struct raft_node *node = arg;
  uv_run(&node->loop, UV_RUN_DEFAULT);
  return NULL;
}

/* Opening. */

static struct raft_node *OpenFailed(struct raft_node *node, int stage, char *err, size_t err_len,
                                    const char *what, int rv) {
  const char *detail = stage >= 3 ? raft_errmsg(&node->raft) : "";
  if (detail == NULL || detail[0] == '\0') detail = stage >= 2 ? node->io.errmsg : node->tcp.errmsg;
  snprintf(err, err_len, "%s: %s (%s)", what, raft_strerror(rv), detail);
  if (stage >= 3) {
    /* raft_init succeeded: closing it closes the I/O back-ends too. */
    node->close_started = true;
    raft_close(&node->raft, OnRaftClosed);
  } else {
    if (stage >= 2) raft_uv_close(&node->io);
    if (stage >= 1) raft_uv_tcp_close(&node->tcp);
    uv_close((uv_handle_t *)&node->wake, NULL);
  }
  uv_run(&node->loop, UV_RUN_DEFAULT);
  uv_loop_close(&node->loop);
  free(node);
  return NULL;
}

struct raft_node *raft_node_open(const struct raft_node_options *options,
                                 const struct raft_node_hooks *hooks, char *err, size_t err_len) {
  struct raft_node *node = calloc(1, sizeof *node);
  if (node == NULL) {
    snprintf(err, err_len, "out of memory");
    return NULL;
  }
  node->hooks = *hooks;
  atomic_init(&node->closing, 0);
  int rv = uv_loop_init(&node->loop);
  if (rv != 0) {
    snprintf(err, err_len, "event loop: %s", uv_strerror(rv));
    free(node);
    return NULL;
  }
  uv_async_init(&node->loop, &node->wake, OnWake);
  node->wake.data = node;

  node->tcp.version = 1;
  rv = raft_uv_tcp_init(&node->tcp, &node->loop);
  if (rv != 0) return OpenFailed(node, 0, err, err_len, "raft transport", rv);
  node->transport.version = 1;
  node->transport.init = TransportInit;
  node->transport.listen = TransportListen;
  node->transport.connect = TransportConnect;
  node->transport.close = TransportClose;
  rv = raft_uv_init(&node->io, &node->loop, options->dir, &node->transport);
  if (rv != 0) return OpenFailed(node, 1, err, err_len, "raft log", rv);
  if (options->segment_size > 0) raft_uv_set_segment_size(&node->io, options->segment_size);
  raft_uv_set_connect_retry_delay(&node->io, kConnectRetryMs);

  node->fsm.version = 3;
  node->fsm.data = node;
  node->fsm.apply = FsmApply;
  node->fsm.snapshot = FsmSnapshot;
  node->fsm.snapshot_async = FsmSnapshotAsync;
  node->fsm.snapshot_finalize = FsmSnapshotFinalize;
  node->fsm.restore = FsmRestore;
  rv = raft_init(&node->raft, &node->io, &node->fsm, options->id, options->address);
  if (rv != 0) return OpenFailed(node, 2, err, err_len, "raft", rv);
  node->raft.data = node;
  const unsigned election = options->election_timeout_ms > 0 ? options->election_timeout_ms : 1000;
  raft_set_election_timeout(&node->raft, election);
  /* Heartbeats at a tenth of the election timeout, but at least every 30 ms:
   * an entry whose commit the leader learns of only from the next follower
   * reply otherwise waits up to a whole heartbeat interval. */
  unsigned heartbeat = election / 10;
  if (heartbeat > kMaxHeartbeatMs) heartbeat = kMaxHeartbeatMs;
  if (heartbeat < 10) heartbeat = 10;
  raft_set_heartbeat_timeout(&node->raft, heartbeat);
  raft_set_pre_vote(&node->raft, true);
  /* raft_init sets a disk capacity threshold that the libuv back-end never
   * reports against (its capacity stays 0), which refuses every entry with
   * RAFT_NOSPACE: the check is off. */
  raft_set_capacity_threshold(&node->raft, 0);
  if (options->snapshot_threshold > 0) {
    raft_set_snapshot_threshold(&node->raft, options->snapshot_threshold);
  }
  if (options->snapshot_trailing > 0) {
    raft_set_snapshot_trailing(&node->raft, options->snapshot_trailing);
  }
  raft_set_install_snapshot_timeout(&node->raft, kInstallSnapshotTimeoutMs);
  raft_set_max_catch_up_round_duration(&node->raft, kCatchUpRoundMs);
  raft_seed(&node->raft, (unsigned)getpid() ^ (unsigned)time(NULL) ^ (unsigned)options->id);

  if (options->n_bootstrap > 0) {
    struct raft_configuration conf;
    raft_configuration_init(&conf);
    for (unsigned i = 0; i < options->n_bootstrap && rv == 0; ++i) {
      rv = raft_configuration_add(&conf, options->bootstrap[i].id, options->bootstrap[i].address,
                                  RAFT_VOTER);
    }
    if (rv == 0) rv = raft_bootstrap(&node->raft, &conf);
    raft_configuration_close(&conf);
    if (rv != 0 && rv != RAFT_CANTBOOTSTRAP) {
      return OpenFailed(node, 3, err, err_len, "raft bootstrap", rv);
    }
  }
  rv = raft_start(&node->raft);
  if (rv != 0) return OpenFailed(node, 3, err, err_len, "raft start", rv);

  rv = pthread_create(&node->thread, NULL, RunLoop, node);
  if (rv != 0) {
    return OpenFailed(node, 3, err, err_len, "raft loop thread", RAFT_NOMEM);
  }
  return node;
}

void raft_node_wake(struct raft_node *node) { uv_async_send(&node->wake); }

void raft_node_close(struct raft_node *node) {
  atomic_store(&node->closing, 1);
  uv_async_send(&node->wake);
  pthread_join(node->thread, NULL);
  uv_loop_close(&node->loop);
  free(node);
}

const char *raft_node_error(struct raft_node *node) { return node->error; }

/* Requests. */

static void OnApplied(struct raft_apply *apply, int status, void *result) {
  (void)result;
  Done(apply->data, status);
}

int raft_node_propose(struct raft_node *node, const void *data, size_t len, void *token) {
  struct request *req = NewRequest(node, token);
  /* libraft takes entries in whole multiples of 8 bytes only. */
  const size_t padded = (len + 7) / 8 * 8;
  struct raft_buffer buf = {raft_malloc(padded > 0 ? padded : 8), padded > 0 ? padded : 8};
  if (req == NULL || buf.base == NULL) {
    free(req);
    raft_free(buf.base);
    return Outcome(node, RAFT_NOMEM);
  }
  memcpy(buf.base, data, len);
  memset((char *)buf.base + len, 0, buf.len - len);
  req->u.apply.data = req;
  int rv = raft_apply(&node->raft, &req->u.apply, &buf, 1, OnApplied);
  if (rv != 0) {
    raft_free(buf.base);
    free(req);
  }
  return Outcome(node, rv);
}

static void OnBarrier(struct raft_barrier *barrier, int status) { Done(barrier->data, status); }

int raft_node_barrier(struct raft_node *node, void *token) {
  struct request *req = NewRequest(node, token);
  if (req == NULL) return Outcome(node, RAFT_NOMEM);
  req->u.barrier.data = req;
  int rv = raft_barrier(&node->raft, &req->u.barrier, OnBarrier);
  if (rv != 0) free(req);
  return Outcome(node, rv);
}

static void OnChanged(struct raft_change *change, int status) { Done(change->data, status); }

/* The spare is in the configuration: promote it (libraft lets it catch up
 * first) with a request of its own. */
static void OnAdded(struct raft_change *change, int status) {
  struct request *added = change->data;
  if (status != 0) {
    Done(added, status);
    return;
  }
  struct request *req = NewRequest(added->node, added->token);
  if (req == NULL) {
    Done(added, RAFT_NOMEM);
    return;
  }
  req->u.change.data = req;
  int rv = raft_assign(&added->node->raft, &req->u.change, added->target, RAFT_VOTER, OnChanged);
  if (rv != 0) {
    free(req);
    Done(added, rv);
    return;
  }
  free(added);
}

int raft_node_add_voter(struct raft_node *node, uint64_t id, const char *address, void *token) {
  struct request *req = NewRequest(node, token);
  if (req == NULL) return Outcome(node, RAFT_NOMEM);
  req->target = id;
  req->u.change.data = req;
  int rv = raft_add(&node->raft, &req->u.change, id, address, OnAdded);
  if (rv != 0) free(req);
  return Outcome(node, rv);
}

int raft_node_remove(struct raft_node *node, uint64_t id, void *token) {
  struct request *req = NewRequest(node, token);
  if (req == NULL) return Outcome(node, RAFT_NOMEM);
  req->u.change.data = req;
  int rv = raft_remove(&node->raft, &req->u.change, id, OnChanged);
  if (rv != 0) free(req);
  return Outcome(node, rv);
}

static void OnTransferred(struct raft_transfer *transfer) {
  struct request *req = transfer->data;
  raft_id leader = 0;
  const char *address = NULL;
  raft_leader(&req->node->raft, &leader, &address);
  if (req->target == 0 ? leader != req->node->raft.id : leader == req->target) {
    Done(req, 0);
    return;
  }
  snprintf(req->node->error, sizeof req->node->error, "leadership did not move in time");
  req->node->hooks.done(req->node->hooks.ctx, req->token, RAFT_NODE_FAILED);
  free(req);
}

int raft_node_transfer(struct raft_node *node, uint64_t id, void *token) {
  struct request *req = NewRequest(node, token);
  if (req == NULL) return Outcome(node, RAFT_NOMEM);
  req->target = id;
  req->u.transfer.data = req;
  int rv = raft_transfer(&node->raft, &req->u.transfer, id, OnTransferred);
  if (rv != 0) free(req);
  return Outcome(node, rv);
}

void raft_node_read_state(struct raft_node *node, struct raft_node_state *out) {
  struct raft *raft = &node->raft;
  memset(out, 0, sizeof *out);
  switch (raft_state(raft)) {
    case RAFT_FOLLOWER:
      out->state = RAFT_NODE_FOLLOWER;
      break;
    case RAFT_CANDIDATE:
      out->state = RAFT_NODE_CANDIDATE;
      break;
    case RAFT_LEADER:
      out->state = RAFT_NODE_LEADER;
      break;
    default:
      out->state = RAFT_NODE_UNAVAILABLE;
      break;
  }
  raft_id leader = 0;
  const char *address = NULL;
  raft_leader(raft, &leader, &address);
  out->leader_id = leader;
  out->term = raft_current_term(raft);
  out->commit_index = raft_commit_index(raft);
  out->last_applied = raft_last_applied(raft);
  out->last_index = raft_last_index(raft);
  for (unsigned i = 0; i < raft->configuration.n && i < RAFT_NODE_MAX_SERVERS; ++i) {
    const struct raft_server *server = &raft->configuration.servers[i];
    struct raft_node_server *slot = &out->servers[out->n_servers++];
    slot->id = server->id;
    snprintf(slot->address, sizeof slot->address, "%s", server->address);
    slot->role = server->role == RAFT_VOTER     ? RAFT_NODE_VOTER
                 : server->role == RAFT_STANDBY ? RAFT_NODE_STANDBY
                                                : RAFT_NODE_SPARE;
    raft_index match = 0;
    if (raft_match_index(raft, server->id, &match) == 0) slot->match_index = match;
  }
}

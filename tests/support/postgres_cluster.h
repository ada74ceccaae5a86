// Throwaway PostgreSQL clusters for the tests: initdb and the postmaster in a temporary folder,
// reachable only through a Unix socket in that folder, fsync on. A test running as root runs the
// server programs as `nobody` (PostgreSQL refuses root); the tests themselves connect as the
// superuser "tessra", trusted on the socket. Every postmaster is a child of the fixture that
// started it and is gone when the fixture is destroyed, whatever the test did meanwhile.
//
// A cluster is a place (folder, socket, name) whose role can change: a primary, a synchronous
// standby of another cluster, a primary again once promoted. A killed primary can be rebuilt in
// its place as the standby of the promoted one, so a multi-host conninfo naming both places stays
// valid through any number of failovers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {

class PostgresCluster {
 public:
  // A new cluster with an empty database "tessra", accepting writes. Throws std::runtime_error
  // (with what the server programs printed) when it cannot start.
  static std::unique_ptr<PostgresCluster> StartPrimary();
  // A new cluster copied from `primary` and streaming from it as its synchronous standby;
  // returns once `primary` waits for it on every commit.
  static std::unique_ptr<PostgresCluster> StartStandbyOf(const PostgresCluster& primary);

  // An immediate shutdown, then SIGKILL of whatever is left; removes the folder.
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // key=value conninfo for `database` on this cluster's socket, as the superuser.
  std::string Conninfo(std::string_view database = "tessra") const;
  // One conninfo naming every cluster of `hosts` in order, for the one that accepts writes.
  static std::string MultiHostConninfo(const std::vector<const PostgresCluster*>& hosts,
                                       std::string_view database = "tessra");

  const std::string& socket_dir() const { return dir_.path(); }
  int port() const;
  // The application_name this cluster uses as a standby.
  const std::string& name() const { return name_; }
  bool running() const { return postmaster_ != nullptr; }
  // The postmaster's process id, or -1 when it is not running.
  pid_t postmaster_pid() const { return postmaster_ ? postmaster_->pid() : -1; }

  // Fast shutdown (clients disconnected, a clean checkpoint); throws when it does not end.
  void Stop();
  // Starts the stopped or killed cluster and returns once it accepts connections (after crash
  // recovery, when it was killed).
  void Start();
  // SIGKILL of the postmaster and every process of it at once, as if its machine had died.
  void Kill();

  // Ends recovery of a standby; returns once it accepts writes. It then waits for no standby.
  void Promote();
  // Replaces this cluster's data (it must not be running) with a copy of `primary` and makes it
  // `primary`'s synchronous standby, in the same place under the same name.
  void BecomeStandbyOf(const PostgresCluster& primary);

  // Runs `sql` through psql on `database` and returns its unaligned, tuples-only output without
  // the final line feed. Throws std::runtime_error when psql fails.
  std::string Sql(std::string_view sql, std::string_view database = "tessra") const;
  // The same through any conninfo (a multi-host one, say).
  static std::string SqlAt(const std::string& conninfo, std::string_view sql);
  // The path of one of the installed PostgreSQL programs (psql, pg_ctl, ...).
  static std::string Program(std::string_view name);

 private:
  PostgresCluster();

  std::string data_dir() const { return dir_.path() + "/data"; }
  // Writes this place's configuration into the data folder; a standby of `primary` when given.
  void Configure(const PostgresCluster* primary) const;
  // Runs a server program (initdb, pg_ctl, pg_basebackup) as the server's user.
  Outcome RunServerProgram(std::vector<std::string> argv) const;
  // Makes this cluster, which streams from `primary`, the one `primary` waits for.
  void MakeSynchronousStandbyOf(const PostgresCluster& primary) const;

  TempDir dir_;
  std::string name_;
  std::unique_ptr<Process> postmaster_;
};

}  // namespace tessra::test_support

// The names of the files and folders inside a database directory: the one
// place they are spelled, for the engine that makes them and for the tests
// and tools that look at them.
#pragma once

namespace velora {

// The write-ahead log; every commit since the last checkpoint.
inline constexpr char kWalFileName[] = "velora.wal";
// The checkpoint data file; every row as of the last checkpoint.
inline constexpr char kDataFileName[] = "velora.data";
// The counters and settings the directory was written with.
inline constexpr char kManifestFileName[] = "MANIFEST";
// The single-writer lock; names the process that holds the directory.
inline constexpr char kLockFileName[] = "LOCK";
// The physical lattice: its text form, its binary cells and its node index.
inline constexpr char kLatticeFileName[] = "velora.lattice";
inline constexpr char kLatticeBinFileName[] = "velora.lattice.bin";
inline constexpr char kNodeIndexFileName[] = "velora.nodeidx";
// Where open keeps what it must not delete: a torn log tail's bytes and
// temporary files it did not make.
inline constexpr char kRecoveryDirName[] = "recovery";

}  // namespace velora

// Loaded with LD_PRELOAD by bench/e2e_floor.sh: fsync and fdatasync return
// at once without flushing anything, so that a run shows what a delivery
// costs apart from its disk flushes. Nothing that must keep its data may
// ever run with it.
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }

// Batch lattice placement (see lattice_placement.h).

/* The module is assembled from the subsystem archives; this file only gives the target a source. */

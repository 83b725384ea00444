# Benchmarks of morphology.

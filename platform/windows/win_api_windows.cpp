// Placeholder until the pass-through lands.

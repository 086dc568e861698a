// Placeholder until the envelope cipher lands.

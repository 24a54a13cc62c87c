// Placeholder until the host stand-ins land.

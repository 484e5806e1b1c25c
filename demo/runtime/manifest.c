/* Identifies the runtime inside the built game. */
const char duskmire_runtime_manifest[] = "GRIMHOLLOW demo runtime 1";

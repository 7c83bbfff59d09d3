// Defines one global integer, initialised to zero, and nothing else.
int nuvrek_placeholder = 0;

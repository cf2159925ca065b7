/* wait-card READER [SECONDS]: waits until pcscd is up and READER holds a card.
 * Exit 0 when it does, 1 on timeout, 2 on bad usage. Prints the reader names it saw. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <winscard.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s READER [SECONDS]\n", argv[0]);
    return 2;
  }
  double deadline = now() + (argc > 2 ? atof(argv[2]) : 10.0);
  SCARDCONTEXT ctx = 0;
  /* pcscd may not have its socket yet: keep trying. */
  while (SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &ctx) != SCARD_S_SUCCESS) {
    if (now() > deadline) {
      fprintf(stderr, "wait-card: pcscd not reachable\n");
      return 1;
    }
    usleep(50000);
  }
  SCARD_READERSTATE st;
  memset(&st, 0, sizeof st);
  st.szReader = argv[1];
  st.dwCurrentState = SCARD_STATE_UNAWARE;
  int rc = 1;
  while (now() < deadline) {
    LONG r = SCardGetStatusChange(ctx, 100, &st, 1);
    if (r == SCARD_S_SUCCESS && (st.dwEventState & SCARD_STATE_PRESENT) &&
        !(st.dwEventState & SCARD_STATE_MUTE)) {
      rc = 0;
      break;
    }
    if (r == SCARD_S_SUCCESS) st.dwCurrentState = st.dwEventState & ~SCARD_STATE_CHANGED;
    /* An unknown reader answers at once: do not spin. */
    if (r != SCARD_E_TIMEOUT) usleep(50000);
  }
  char names[4096];
  DWORD len = sizeof names;
  if (SCardListReaders(ctx, NULL, names, &len) == SCARD_S_SUCCESS)
    for (char* p = names; *p; p += strlen(p) + 1) fprintf(stderr, "wait-card: reader '%s'\n", p);
  if (rc) fprintf(stderr, "wait-card: no card in '%s'\n", argv[1]);
  SCardReleaseContext(ctx);
  return rc;
}

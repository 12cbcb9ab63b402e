/* The floor for any tree builder on Expat: parse a file held in memory with
 * no-op handlers, in the same pieces and with the same namespace processing
 * as the Python side, and print the time of each run as JSON.
 *
 *   expat_noop FILE CHUNK RUNS
 */
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static unsigned long elements;

/* Counting keeps the handlers honest without costing anything measurable. */
static void XMLCALL on_start(void *ud, const XML_Char *name, const XML_Char **atts) {
    (void)ud, (void)name, (void)atts;
    elements++;
}
static void XMLCALL on_end(void *ud, const XML_Char *name) { (void)ud, (void)name; }
static void XMLCALL on_data(void *ud, const XML_Char *s, int len) { (void)ud, (void)s, (void)len; }

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: expat_noop FILE CHUNK RUNS\n");
        return 2;
    }
    long chunk = atol(argv[2]);
    int runs = atoi(argv[3]);
    FILE *f = fopen(argv[1], "rb");
    if (!f || chunk <= 0 || runs <= 0) {
        perror(argv[1]);
        return 2;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *data = malloc(size ? size : 1);
    if (!data || fread(data, 1, size, f) != (size_t)size) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    fclose(f);

    printf("{\"times\": [");
    for (int r = 0; r < runs; r++) {
        elements = 0;
        double t0 = now();
        XML_Parser p = XML_ParserCreateNS(NULL, '}');
        XML_SetElementHandler(p, on_start, on_end);
        XML_SetCharacterDataHandler(p, on_data);
        for (long off = 0; off < size; off += chunk) {
            long n = size - off < chunk ? size - off : chunk;
            if (XML_Parse(p, data + off, (int)n, 0) != XML_STATUS_OK) {
                fprintf(stderr, "parse error: %s at line %lu\n", XML_ErrorString(XML_GetErrorCode(p)),
                        (unsigned long)XML_GetCurrentLineNumber(p));
                return 1;
            }
        }
        if (XML_Parse(p, NULL, 0, 1) != XML_STATUS_OK) {
            fprintf(stderr, "parse error: %s\n", XML_ErrorString(XML_GetErrorCode(p)));
            return 1;
        }
        XML_ParserFree(p);
        printf("%s%.9f", r ? ", " : "", now() - t0);
    }
    printf("], \"elements\": %lu, \"expat\": \"%s\"}\n", elements, XML_ExpatVersion());
    free(data);
    return 0;
}

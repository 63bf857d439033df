// The speech functions the web engine calls, each doing nothing: no voice is
// ever registered, so speech synthesis in the page finds no voices.
extern "C" {

struct cst_voice;
struct cst_wave;
struct cst_val;
struct cst_lexicon;

int flite_init() { return 0; }
int flite_add_lang(const char*, void (*)(cst_voice*), cst_lexicon* (*)()) { return 0; }
cst_wave* flite_text_to_wave(const char*, cst_voice*) { return nullptr; }
void cst_wave_resample(cst_wave*, int) {}
void delete_wave(cst_wave*) {}
void delete_voice(cst_voice*) {}
void usenglish_init(cst_voice*) {}
cst_lexicon* cmulex_init() { return nullptr; }
cst_voice* register_cmu_us_awb(const char*) { return nullptr; }
cst_voice* register_cmu_us_kal(const char*) { return nullptr; }
cst_voice* register_cmu_us_rms(const char*) { return nullptr; }
cst_voice* register_cmu_us_slt(const char*) { return nullptr; }

} // extern "C"

// Decodes one FIT file with the official SDK and prints what the tests check
// as JSON: {"isFit", "integrity", "errors", "messages"}. Dates become ISO text.
import { readFileSync } from 'node:fs';
import { Decoder, Stream } from '@garmin/fitsdk';

const bytes = readFileSync(process.argv[2]);
const stream = Stream.fromByteArray(Array.from(bytes));
const decoder = new Decoder(stream);
const isFit = decoder.isFIT();
const integrity = decoder.checkIntegrity();
const { messages, errors } = decoder.read({
  applyScaleAndOffset: false,
  expandSubFields: false,
  expandComponents: false,
  convertTypesToStrings: false,
  convertDateTimesToDates: false,
  includeUnknownData: true,
  mergeHeartRates: false,
});
process.stdout.write(JSON.stringify({
  isFit,
  integrity,
  errors: errors.map((e) => String(e && e.message ? e.message : e)),
  messages,
}));

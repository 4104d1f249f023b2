// The outcome of a run or an audited action ("succeeded", "partial", …) in
// words and as a badge; a value this page does not know is shown as it is.
import { Badge } from './ui';
import { t, type MessageKey } from '../i18n';

const RESULT_TEXT: Partial<Record<string, MessageKey>> = {
  pending: 'status.pending',
  running: 'status.running',
  succeeded: 'status.succeeded',
  partial: 'status.partial',
  failed: 'status.failed',
  blocked: 'status.blocked',
  skipped: 'status.skipped',
};

export function resultText(result: string): string {
  const key = RESULT_TEXT[result];
  return key ? t(key) : result;
}

export function resultBadge(result: string) {
  const tone =
    result === 'succeeded'
      ? 'ok'
      : result === 'failed'
        ? 'bad'
        : result === 'pending' || result === 'running'
          ? 'muted'
          : 'warn';
  return <Badge tone={tone}>{resultText(result)}</Badge>;
}

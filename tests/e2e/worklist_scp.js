'use strict';
// An independent worklist SCP: dcmjs-dimse's Scp class serving a small fixed
// worklist on 127.0.0.1, for checking taskfind-query against a peer that is
// not our own stack. Matching is deliberately simple: PatientName with a
// trailing '*' or exactly, and the step item's Modality exactly; every
// requested attribute is returned (empty when the entry has none).
//
// Behaviours, chosen per server:
//   maxPdu: N       the largest PDU it accepts (our requests get fragmented)
//   abortAfter: N   sends N pending responses, then aborts the association
//   reject: true    rejects every association (1/1/3, calling AE not recognised)
//   final: {status, comment}   ends every find with this status
const net = require('node:net');
const dimse = require('dcmjs-dimse');

const { Scp, Dataset } = dimse;
const { CEchoResponse, CFindResponse } = dimse.responses;
const { Status, PresentationContextResult, RejectResult, RejectSource, RejectReason, TransferSyntax, SopClass } =
  dimse.constants;

const LONG_COMMENT = 'x'.repeat(10000);

const WORKLIST = [
  {
    PatientName: 'DOE^JOHN', PatientID: 'P1', PatientBirthDate: '19600101', PatientSex: 'M',
    AccessionNumber: 'A1', RequestedProcedureID: 'RP1', RequestedProcedureDescription: 'MR Knee',
    StudyInstanceUID: '1.2.3.1',
    ScheduledProcedureStepSequence: [{
      Modality: 'MR', ScheduledStationAETitle: 'MR1', ScheduledProcedureStepStartDate: '20240611',
      ScheduledProcedureStepStartTime: '0830', ScheduledProcedureStepID: 'S1',
      ScheduledProcedureStepDescription: 'Knee left', CommentsOnTheScheduledProcedureStep: LONG_COMMENT,
    }],
  },
  {
    PatientName: 'DOE^JANE', PatientID: 'P2', PatientBirthDate: '19700202', PatientSex: 'F',
    AccessionNumber: 'A2', RequestedProcedureID: 'RP2', RequestedProcedureDescription: 'CT Chest',
    StudyInstanceUID: '1.2.3.2',
    ScheduledProcedureStepSequence: [{
      Modality: 'CT', ScheduledStationAETitle: 'CT1', ScheduledProcedureStepStartDate: '20240612',
      ScheduledProcedureStepStartTime: '1015', ScheduledProcedureStepID: 'S2',
      ScheduledProcedureStepDescription: 'Chest', CommentsOnTheScheduledProcedureStep: 'none',
    }],
  },
  {
    PatientName: 'ROE^RICHARD', PatientID: 'P3', PatientBirthDate: '19800303', PatientSex: 'M',
    AccessionNumber: 'A3', RequestedProcedureID: 'RP3', RequestedProcedureDescription: 'US Abdomen',
    StudyInstanceUID: '1.2.3.3',
    ScheduledProcedureStepSequence: [{
      Modality: 'US', ScheduledStationAETitle: 'US1', ScheduledProcedureStepStartDate: '20240613',
      ScheduledProcedureStepStartTime: '0900', ScheduledProcedureStepID: 'S3',
      ScheduledProcedureStepDescription: 'Abdomen', CommentsOnTheScheduledProcedureStep: 'none',
    }],
  },
];

const text = (v) => (Array.isArray(v) ? v.join('\\') : v === undefined || v === null ? '' : String(v));
const nameText = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v.Alphabetic || '' : text(v));

function matches(entry, query) {
  const name = nameText(Array.isArray(query.PatientName) ? query.PatientName[0] : query.PatientName);
  if (name) {
    const ok = name.endsWith('*') ? entry.PatientName.startsWith(name.slice(0, -1)) : entry.PatientName === name;
    if (!ok) return false;
  }
  const step = (query.ScheduledProcedureStepSequence || [])[0] || {};
  if (text(step.Modality) && entry.ScheduledProcedureStepSequence[0].Modality !== text(step.Modality)) return false;
  return true;
}

// The requested attributes of an entry; a sequence answers with its item's
// requested attributes.
function answer(entry, query) {
  const out = {};
  for (const [key, value] of Object.entries(query)) {
    if (key === 'SpecificCharacterSet' || key === '_vrMap') continue;
    if (Array.isArray(value) && value.length > 0 && typeof value[0] === 'object' && key.endsWith('Sequence')) {
      out[key] = (entry[key] || []).map((item) => answer(item, value[0]));
    } else if (key in entry) {
      out[key] = entry[key];
    } else {
      out[key] = '';
    }
  }
  return out;
}

function scpClass(behaviour) {
  return class WorklistScp extends Scp {
    associationRequested(association) {
      if (behaviour.reject) {
        this.sendAssociationReject(RejectResult.Permanent, RejectSource.ServiceUser, RejectReason.CallingAeNotRecognized);
        return;
      }
      if (behaviour.maxPdu) association.setMaxPduLength(behaviour.maxPdu);
      for (const c of association.getPresentationContexts()) {
        const context = association.getPresentationContext(c.id);
        const abstract = context.getAbstractSyntaxUid();
        if (abstract !== SopClass.Verification && abstract !== SopClass.ModalityWorklistInformationModelFind) {
          context.setResult(PresentationContextResult.RejectAbstractSyntaxNotSupported);
          continue;
        }
        const syntaxes = context.getTransferSyntaxUids();
        const chosen = [TransferSyntax.ExplicitVRLittleEndian, TransferSyntax.ImplicitVRLittleEndian]
          .find((ts) => syntaxes.includes(ts));
        if (chosen) context.setResult(PresentationContextResult.Accept, chosen);
        else context.setResult(PresentationContextResult.RejectTransferSyntaxesNotSupported);
      }
      this.sendAssociationAccept();
    }

    cEchoRequest(request, callback) {
      const response = CEchoResponse.fromRequest(request);
      response.setStatus(Status.Success);
      callback(response);
    }

    cFindRequest(request, callback) {
      const query = request.getDataset().getElements();
      const responses = WORKLIST.filter((e) => matches(e, query)).map((entry) => {
        const response = CFindResponse.fromRequest(request);
        response.setDataset(new Dataset(answer(entry, query)));
        response.setStatus(Status.Pending);
        return response;
      });
      if (behaviour.abortAfter !== undefined) {
        callback(responses.slice(0, behaviour.abortAfter));
        setTimeout(() => this.sendAbort(RejectSource.ServiceUser, 0), 200);
        return;
      }
      const final = CFindResponse.fromRequest(request);
      if (behaviour.final) {
        final.setStatus(behaviour.final.status);
        if (behaviour.final.comment) final.setErrorComment(behaviour.final.comment);
      } else {
        final.setStatus(Status.Success);
      }
      callback([...responses, final]);
    }

    associationReleaseRequested() {
      this.sendAssociationReleaseResponse();
    }

    // An abort from the client needs nothing more.
    abort() {}
  };
}

// Listens on 127.0.0.1 on a free port; resolves { port, close() }.
function startWorklistScp(behaviour = {}) {
  const ScpClass = scpClass(behaviour);
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    const scp = new ScpClass(socket, {});
    scp.connected = true;
    scp.on('networkError', () => socket.destroy());
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        close: () => new Promise((done) => {
          for (const socket of sockets) socket.destroy();
          server.close(() => done());
        }),
      });
    });
  });
}

module.exports = { startWorklistScp, WORKLIST };

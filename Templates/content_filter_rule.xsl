<?xml version="1.0" encoding="UTF-8"?>
<!-- One content filter rule in the rule editor: its name, whether it is on,
     its conditions and its action. rule_editor.js rebuilds the conditions
     and the action from the rule's parse tree (Script, BLOCK), which is
     kept in the page as hidden elements, and posts the rule as rule XML. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="content_filter_condition.xsl"/>

  <xsl:variable name="qm-cf-script" select="/root/Script"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Content filter rule$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_editor.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:if test="$qm-cf-script">
      <xsl:call-template name="qm-cf-form"/>
    </xsl:if>
  </xsl:template>

  <xsl:template name="qm-cf-form">
    <xsl:variable name="s" select="$qm-cf-script"/>
    <p id="qm-cf-unmappable" class="qm-message qm-message-error" role="alert" hidden="hidden">[$This rule was changed outside this editor and cannot be shown here. Change it in the Sieve editor.$]</p>
    <form id="qm-cf-form" class="qm-form" method="post" action="Quillmere.dll?view=content_filter_rule&amp;POSTXML=1"
          data-id="{$s/@id}" data-domain="{$s/@domainid}" data-list="content_filter_list&amp;List=1&amp;domain={$s/@domainid}">
      <xsl:call-template name="qm-token-field"/>
      <div class="qm-field">
        <label for="qm-cf-name">[$Name$]</label>
        <input type="text" id="qm-cf-name" name="name" value="{$s/Name}" required="required" autocomplete="off"/>
      </div>
      <div class="qm-field qm-field-check">
        <input type="checkbox" id="qm-cf-enabled" name="enabled" value="1">
          <xsl:if test="$s/@enabled = '1'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
        </input>
        <label for="qm-cf-enabled">[$Enabled$]</label>
      </div>
      <fieldset id="qm-cf-conditions">
        <legend>[$Conditions$]</legend>
        <div class="qm-field qm-field-check">
          <input type="checkbox" id="qm-cf-every" name="logic" value="1"/>
          <label for="qm-cf-every">[$Every condition must hold$]</label>
        </div>
        <div id="qm-cf-condition-list"></div>
        <button type="button" id="qm-cf-add-condition" class="qm-button">[$Add a condition$]</button>
      </fieldset>
      <fieldset id="qm-cf-action">
        <legend id="qm-cf-action-legend">[$Action$]</legend>
        <div class="qm-field">
          <select id="qm-cf-action-type" name="type" aria-labelledby="qm-cf-action-legend">
            <option value="1">[$Reject with this reply$]</option>
            <option value="2">[$Delete the message$]</option>
            <option value="3">[$Move to the user's quarantine$]</option>
            <option value="4">[$Move to the administrators' quarantine$]</option>
            <option value="5">[$Redirect to$]</option>
            <option value="6">[$Send a copy to$]</option>
            <option value="7">[$Send an alert$]</option>
            <option value="8">[$Add to the spam score$]</option>
          </select>
        </div>
        <div class="qm-field" data-qm-cf-types="1">
          <label for="qm-cf-reject">[$Reply text$]</label>
          <input type="text" id="qm-cf-reject" data-qm-cf-field="rejectStr" autocomplete="off"/>
        </div>
        <div class="qm-field" data-qm-cf-types="5 6 7">
          <label for="qm-cf-to">[$To$]</label>
          <input type="text" id="qm-cf-to" data-qm-cf-field="to" autocomplete="off"/>
        </div>
        <div class="qm-field" data-qm-cf-types="7">
          <label for="qm-cf-from">[$From$]</label>
          <input type="text" id="qm-cf-from" data-qm-cf-field="from" autocomplete="off"/>
        </div>
        <div class="qm-field" data-qm-cf-types="7">
          <label for="qm-cf-subject">[$Subject$]</label>
          <input type="text" id="qm-cf-subject" data-qm-cf-field="subject" autocomplete="off"/>
        </div>
        <div class="qm-field" data-qm-cf-types="7">
          <label for="qm-cf-body">[$Message$]</label>
          <textarea id="qm-cf-body" data-qm-cf-field="body" rows="6"></textarea>
        </div>
        <div class="qm-field" data-qm-cf-types="8">
          <label for="qm-cf-points">[$Score$]</label>
          <input type="text" id="qm-cf-points" data-qm-cf-field="points" autocomplete="off"/>
        </div>
      </fieldset>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
        <a class="qm-button" href="Quillmere.dll?view=content_filter_list&amp;List=1&amp;domain={$s/@domainid}">[$Content filters$]</a>
      </div>
    </form>
    <template id="qm-cf-condition-template"><xsl:call-template name="qm-cf-condition"/></template>
    <template id="qm-cf-value-template"><xsl:call-template name="qm-cf-value"/></template>
    <!-- The parse tree, element for element, for the editor to read. -->
    <div id="qm-cf-tree" hidden="hidden">
      <xsl:apply-templates select="/root/BLOCK" mode="qm-cf-tree"/>
    </div>
  </xsl:template>

  <xsl:template match="*" mode="qm-cf-tree">
    <div data-xml="{name()}">
      <xsl:if test="@Type"><xsl:attribute name="data-type"><xsl:value-of select="@Type"/></xsl:attribute></xsl:if>
      <xsl:choose>
        <xsl:when test="*"><xsl:apply-templates select="*" mode="qm-cf-tree"/></xsl:when>
        <xsl:otherwise><xsl:attribute name="data-text"><xsl:value-of select="."/></xsl:attribute></xsl:otherwise>
      </xsl:choose>
    </div>
  </xsl:template>
</xsl:stylesheet>
